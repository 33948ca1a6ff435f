import type { Candle } from '@/api/records';
import { describe, expect, it } from 'vitest';
import { FALLBACK_THEME } from '@/charts/theme';
import type { AccountMarker, OrderMarker } from './candles';
import { buildCandleOption, candleTooltip, clickedOrders, MARKER_SERIES_ID, markerSize, markerSymbol } from './candleOption';

const HOUR = 3_600_000;
const T0 = Date.parse('2024-01-01T00:00:00Z');
const candles: Candle[] = [
  [T0, 100, 110, 90, 105, 7],
  [T0 + HOUR, 105, 106, 95, 96, 3],
];
const marker = (over: Partial<OrderMarker>): OrderMarker => ({
  at: T0, side: 'buy', traded: true, levered: false, leverage: null, price: 101, orderIds: ['o1'], ...over,
});

function option(markers: OrderMarker[], accountMarkers: AccountMarker[] = [], selected: string | null = null) {
  return buildCandleOption({
    theme: FALLBACK_THEME, gesture: 'wheel', resolution: '1h', candles, markers, selectedOrderId: selected, accountMarkers,
    levels: [{ side: 'sell', price: 120 }],
  });
}

describe('the candle option', () => {
  it.each([
    ['a plain buy', marker({}), 'triangle', 0],
    ['a levered sell', marker({ side: 'sell', levered: true, leverage: 3 }), 'arrow', 180],
  ])('%s is a %s turned %s degrees', (_name, m, symbol, rotate) => {
    expect(markerSymbol(m)).toEqual({ symbol, rotate });
  });

  it.each([
    [1, null, 10],
    [7, null, 16],
    [12, null, 16],
    [2, 'o1', 17],
  ])('%s orders with %s selected are drawn at size %s', (count, selected, size) => {
    const ids = Array.from({ length: count }, (_, i) => `o${i + 1}`);
    expect(markerSize(marker({ orderIds: ids }), selected)).toBe(size);
  });

  it('draws candles over volume with the last close, the levels, orders and account diamonds', () => {
    const o = option(
      [marker({}), marker({ at: T0 + HOUR, side: 'sell', traded: false, price: null, orderIds: ['o2', 'o3'] })],
      [
        { at: T0 + HOUR, kind: 'liquidation', count: 1 },
        { at: T0 + 5 * HOUR, kind: 'margin_call', count: 1 },
      ],
      'o2',
    );
    const [price, volume, orders, account] = o.series;
    expect(o.series.map((s) => s.id)).toEqual(['__candles__', '__volume__', '__orders__', '__account__']);
    expect(price.data).toEqual([[T0, 100, 105, 90, 110], [T0 + HOUR, 105, 96, 95, 106]]);
    const lines = (price.markLine?.data ?? []) as { yAxis: number; lineStyle: { type: string; color: string } }[];
    expect(lines.map((l) => [l.yAxis, l.lineStyle.type])).toEqual([[96, 'dashed'], [120, 'dotted']]);
    expect(lines[0].lineStyle.color).toBe('rgba(223, 34, 37, 0.6)'); // the last candle closed down
    expect((volume.data as { itemStyle: { color: string } }[]).map((v) => v.itemStyle.color)).toEqual([
      'rgba(42, 144, 75, 0.45)', 'rgba(223, 34, 37, 0.45)',
    ]);
    const points = orders.data as { value: [number, number]; itemStyle: { color: string; borderColor: string }; symbolSize: number }[];
    // An order without a price sits on its candle's close; the selected one is larger and outlined.
    expect(points[1].value).toEqual([T0 + HOUR, 96]);
    expect(points[1].itemStyle).toMatchObject({ color: FALLBACK_THEME.surface, borderColor: FALLBACK_THEME.foreground });
    expect(points[1].symbolSize).toBe(17);
    expect(points[0].itemStyle).toMatchObject({ color: FALLBACK_THEME.positive, borderColor: FALLBACK_THEME.surface });
    // Diamonds only for loaded candles, below the low.
    expect((account.data as { value: number[] }[]).map((p) => p.value)).toEqual([[T0 + HOUR, 95]]);
  });

  it('reports the order ids of a click on the orders series only', () => {
    expect(clickedOrders({ seriesId: MARKER_SERIES_ID, data: { orderIds: ['a', 'b'] } })).toEqual(['a', 'b']);
    expect(clickedOrders({ seriesId: '__candles__', data: {} })).toBeNull();
    expect(clickedOrders(null)).toBeNull();
  });
});

describe('the candle tooltip', () => {
  it('shows the change, the prices and one row per marker and account marker of the candle', () => {
    const up: Candle = [T0, 100, 110, 90, 105, 1234];
    const markers: OrderMarker[] = [
      marker({ traded: false, price: 99, orderIds: ['u1', 'u2'] }),
      marker({ traded: true, price: 101, orderIds: ['f1'] }),
      marker({ side: 'sell', levered: true, leverage: 3, price: null, orderIds: ['s1'] }),
      marker({ at: T0 + HOUR, orderIds: ['later'] }),
    ];
    const card = candleTooltip(up, markers, [
      { at: T0, kind: 'margin_call', count: 2 },
      { at: T0, kind: 'bankruptcy', count: 1 },
    ]);
    expect(card.change).toEqual({ text: '+5.00%', tone: 'positive' });
    expect(card.rows.map((r) => [r.label, r.value, r.tone])).toEqual([
      ['Open', '100', null],
      ['High', '110', null],
      ['Low', '90', null],
      ['Close', '105', 'positive'],
      ['Volume', '1.23K', null],
      ['2 × Buy, not filled', '99', 'positive'],
      ['Buy', '101', 'positive'],
      ['Sell 3x', '—', 'negative'],
      ['2 × Margin call', '', 'foreground'],
      ['Bankrupt', '', 'negative'],
    ]);
  });

  it('leaves the change out when the candle opened at 0, and tones a falling close', () => {
    expect(candleTooltip([T0, 0, 1, 0, 0.5, 1], [], []).change).toBeNull();
    expect(candleTooltip([T0, 2, 2, 1, 1, 1], [], []).change).toEqual({ text: '-50.00%', tone: 'negative' });
  });

  it('writes the card of the candle under the pointer, its texts escaped', () => {
    const o = buildCandleOption({
      theme: FALLBACK_THEME, gesture: 'wheel', resolution: '1h', candles, markers: [marker({})], selectedOrderId: null, accountMarkers: [], levels: [],
    });
    const html = (o.tooltip.formatter as (p: unknown) => string)([{ seriesId: '__candles__', value: [T0 + HOUR, 105, 96, 95, 106] }]);
    expect(html).toContain('Close');
    expect(html).toContain('-8.57%');
    expect(html).not.toContain('Buy'); // the order is in the first candle
    expect((o.tooltip.formatter as (p: unknown) => string)([{ axisValue: T0 + 7 * HOUR }])).toBe('');
  });
});
