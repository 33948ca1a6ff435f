import { describe, expect, it } from 'vitest';
import type { DataSourceDescription, Runner } from '@/api/records';
import { availableResolutions, axisTimeFormat, overviewResolution } from './resolution';
import {
  chartGutters,
  DARK_PALETTE,
  FALLBACK_THEME,
  LIGHT_PALETTE,
  seriesColor,
  seriesDashed,
  seriesPalette,
  wheelBehaviour,
  wheelGuardFor,
  withAlpha,
  zoomHint,
} from './theme';

type Sources = Record<string, { interval: string; start?: string; end?: string; type?: string }>;

function runner(data: Sources, algorithms: Record<string, string[]>): Pick<Runner, 'data' | 'algorithms'> {
  return {
    data: Object.fromEntries(
      Object.entries(data).map(([id, s]): [string, DataSourceDescription] => [
        id,
        s.type === 'live'
          ? { type: 'live', ticker: 't', interval: s.interval, venue: 'binance' }
          : { type: 'historical', ticker: 't', interval: s.interval, start: s.start ?? '', end: s.end ?? '' },
      ]),
    ),
    algorithms: Object.fromEntries(Object.entries(algorithms).map(([id, sources]) => [id, { id: 'def', data_sources: sources }])),
  };
}

const DAY = 86_400_000;

describe('the series palette', () => {
  it('repeats after eight colours and dashes from the ninth line on', () => {
    expect(seriesPalette(false)).toBe(LIGHT_PALETTE);
    expect(seriesPalette(true)).toBe(DARK_PALETTE);
    expect(seriesColor(LIGHT_PALETTE, 8)).toBe(LIGHT_PALETTE[0]);
    expect(seriesColor(DARK_PALETTE, 11)).toBe(DARK_PALETTE[3]);
    expect([0, 7, 8, 20].map(seriesDashed)).toEqual([false, false, true, true]);
  });

  it.each([
    ['rgb(1, 2, 3)', 0.5, 'rgba(1, 2, 3, 0.5)'],
    ['rgba(10, 20, 30, 0.9)', 0.1, 'rgba(10, 20, 30, 0.1)'],
    ['red', 0.5, 'red'],
    ['#2a78d6', 0.5, 'rgba(42, 120, 214, 0.5)'],
    ['#FfF', 0.25, 'rgba(255, 255, 255, 0.25)'],
    ['#12345', 0.5, '#12345'],
    ['rgb(1, 2)', 0.5, 'rgb(1, 2)'],
  ])('withAlpha(%s, %s) is %s', (colour, alpha, expected) => {
    expect(withAlpha(colour, alpha)).toBe(expected);
  });
});

describe('gutters, zoom and the wheel', () => {
  it.each([
    [12, { left: 60, right: 72, bottom: 45 }],
    [9, { left: 45, right: 54, bottom: 40 }],
  ])('an axis font of %s px gives %o', (font, gutters) => {
    expect(chartGutters(font)).toEqual(gutters);
  });

  const wheel = (ctrlKey: boolean) => new WheelEvent('wheel', { ctrlKey });
  it.each([
    ['off', false, false, false, 'Drag to pan · slider to zoom'],
    ['wheel', true, true, true, 'Scroll to zoom · drag to pan'],
    ['ctrl-wheel', false, true, 'ctrl', 'Ctrl + scroll to zoom · drag to pan'],
  ] as const)('%s: plain wheel %s, ctrl wheel %s, inside zoom %s', (gesture, plain, ctrl, zoom, hint) => {
    const guard = wheelGuardFor(gesture);
    expect(guard(wheel(false))).toBe(plain);
    expect(guard(wheel(true))).toBe(ctrl);
    expect(wheelBehaviour(gesture)).toEqual({ zoomOnMouseWheel: zoom, moveOnMouseWheel: false });
    const text = zoomHint(FALLBACK_THEME, 12, gesture);
    expect(text.style.text).toBe(hint);
    expect(text).toMatchObject({ id: '__zoom_hint__', z: 100, right: 72 + 15, top: 24, silent: true });
  });
});

describe('resolutions', () => {
  it.each([
    ['one instance at 1m', runner({ a: { interval: '1m' } }, { x: ['a'] }), ['x'], '1m'],
    ['a 1m and a 1h instance start at 1h', runner({ a: { interval: '1m' }, b: { interval: '1h' } }, { x: ['a'], y: ['b'] }), ['x', 'y'], '1h'],
    ['the finest source of an instance counts', runner({ a: { interval: '1d' }, b: { interval: '5m' } }, { x: ['a', 'b'] }), ['x'], '5m'],
    ['unknown intervals and ids are skipped', runner({ a: { interval: '1M' }, b: { interval: '4h' } }, { x: ['a', 'b', 'gone'] }), ['x'], '4h'],
    ['an instance without a usable source', runner({ a: { interval: '1M' } }, { x: ['a'] }), ['x'], null],
    ['an unknown instance', runner({ a: { interval: '1m' } }, { x: ['a'] }), ['x', 'nobody'], null],
    ['no instances', runner({ a: { interval: '1m' } }, { x: ['a'] }), [], null],
  ])('%s', (_name, r, ids, first) => {
    const found = availableResolutions(r, ids);
    expect(found[0] ?? null).toBe(first);
    if (first) expect(found[found.length - 1]).toBe('1mo');
  });

  const ranged = (days: number, interval = '1m') =>
    runner({ a: { interval, start: '2024-01-01T00:00:00Z', end: new Date(Date.parse('2024-01-01T00:00:00Z') + days * DAY).toISOString() } }, { x: ['a'] });
  it.each([
    ['90 days at 1m', ranged(90), null, '4h'],
    ['1 day at 1m', ranged(1), null, '3m'],
    ['a short span keeps the recorded resolution', ranged(0.25), null, '1m'],
    ['a live source uses the fallback span', runner({ a: { interval: '1m', type: 'live' } }, { x: ['a'] }), DAY, '3m'],
    ['without any span the first candidate', runner({ a: { interval: '1h', type: 'live' } }, { x: ['a'] }), null, '1h'],
    ['past every candidate the coarsest', ranged(365 * 200, '1d'), null, '1mo'],
  ])('%s chooses %s', (_name, r, fallback, expected) => {
    expect(overviewResolution(r, 'x', 600, fallback)).toBe(expected);
  });

  it('labels clock times below a day and calendar days from a day on', () => {
    expect(axisTimeFormat('1h')).toMatchObject({ day: '{MMM} {d}', hour: '{HH}:{mm}', second: '{HH}:{mm}:{ss}' });
    expect(axisTimeFormat('1d')).toMatchObject({ month: '{MMM} {yyyy}', hour: '{MMM} {d}', none: '{yyyy}-{MM}-{dd}' });
  });
});
