// What every chart of the run and live pages shares: the series palettes, the gutters around a
// plot, the zoom components with their hint, and the wheel guard of the user's zoom gesture.
import type { ChartZoomGesture } from '@/store/settings';

export interface ChartTheme {
  ready: boolean;
  isDark: boolean;
  palette: readonly string[];
  muted: string;
  foreground: string;
  border: string;
  surface: string;
  positive: string;
  negative: string;
  warning: string;
  primary: string;
  animation: boolean;
  baseFontSize: number;
}

export const LIGHT_PALETTE = [
  '#2a78d6', '#eb6834', '#1baf7a', '#eda100', '#e87ba4', '#008300', '#4a3aa7', '#e34948',
] as const;
export const DARK_PALETTE = [
  '#3987e5', '#d95926', '#199e70', '#c98500', '#d55181', '#008300', '#9085e9', '#e66767',
] as const;

// The theme before the page has read its colours.
export const FALLBACK_THEME: ChartTheme = {
  ready: false,
  isDark: false,
  palette: LIGHT_PALETTE,
  muted: '#525252',
  foreground: '#0b0b0b',
  border: '#e4e4e4',
  surface: '#ffffff',
  positive: '#2a904b',
  negative: '#df2225',
  warning: '#a86f00',
  primary: '#4b5fc1',
  animation: true,
  baseFontSize: 16,
};

// The custom properties of the root element each colour is read from.
export const THEME_PROPERTIES = {
  muted: '--muted-foreground',
  foreground: '--foreground',
  border: '--border',
  surface: '--card',
  positive: '--success',
  negative: '--destructive',
  warning: '--warning',
  primary: '--primary',
} as const;

export function seriesPalette(isDark: boolean): readonly string[] {
  return isDark ? DARK_PALETTE : LIGHT_PALETTE;
}

export function seriesColor(palette: readonly string[], index: number): string {
  const n = palette.length;
  return palette[((index % n) + n) % n];
}

// Lines past the palette's length are told apart by a dash.
export function seriesDashed(index: number): boolean {
  return index >= 8;
}

// The colour's first three numbers with the alpha: "rgb(1, 2, 3)" → "rgba(1, 2, 3, 0.5)". A hex
// text ("#2a78d6", "#fff", as the fallback theme holds) is read as its channels; a text without
// three numbers (a colour name) comes back unchanged.
export function withAlpha(colour: string, alpha: number): string {
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(colour.trim());
  if (hex) {
    const digits = hex[1].length === 3 ? [...hex[1]].map((d) => d + d) : hex[1].match(/../g)!;
    const [r, g, b] = digits.map((d) => parseInt(d, 16));
    return `rgba(${r}, ${g}, ${b}, ${alpha})`;
  }
  const numbers = colour.match(/-?\d*\.?\d+/g);
  if (!numbers || numbers.length < 3) return colour;
  return `rgba(${numbers[0]}, ${numbers[1]}, ${numbers[2]}, ${alpha})`;
}

export interface Gutters {
  left: number;
  right: number;
  bottom: number;
}

// The margins around a plot for an axis font of `fontSize` pixels.
export function chartGutters(fontSize: number): Gutters {
  return {
    left: Math.round(5 * fontSize),
    right: Math.round(6 * fontSize),
    bottom: 18 + Math.round(1.6 * fontSize) + 8,
  };
}

// Every chart's axis font: three quarters of the page's base font.
export function axisFontSize(theme: Pick<ChartTheme, 'baseFontSize'>): number {
  return 0.75 * theme.baseFontSize;
}

export const ZOOM_HINTS: Record<ChartZoomGesture, string> = {
  off: 'Drag to pan · slider to zoom',
  wheel: 'Scroll to zoom · drag to pan',
  'ctrl-wheel': 'Ctrl + scroll to zoom · drag to pan',
};

export type WheelGuard = (event: WheelEvent) => boolean;

// Whether a wheel event may reach the chart: never with `off` (the page scrolls instead),
// always with `wheel`, only with Ctrl held with `ctrl-wheel`.
export function wheelGuardFor(gesture: ChartZoomGesture): WheelGuard {
  switch (gesture) {
    case 'off':
      return () => false;
    case 'wheel':
      return () => true;
    case 'ctrl-wheel':
      return (event) => event.ctrlKey;
  }
}

// A guard for charts that never zoom by wheel.
export const NEVER_WHEEL: WheelGuard = () => false;

// The inside zoom's wheel settings: it zooms unless the gesture is off, never moves the window.
export function wheelBehaviour(gesture: ChartZoomGesture): { zoomOnMouseWheel: boolean | 'ctrl'; moveOnMouseWheel: false } {
  return {
    zoomOnMouseWheel: gesture === 'off' ? false : gesture === 'ctrl-wheel' ? 'ctrl' : true,
    moveOnMouseWheel: false,
  };
}

// An inside zoom and a slider over the given x axes.
export function zoomComponents(theme: ChartTheme, fontSize: number, gesture: ChartZoomGesture, xAxes: number[]) {
  return [
    { type: 'inside', xAxisIndex: xAxes, filterMode: 'none', ...wheelBehaviour(gesture) },
    {
      type: 'slider',
      xAxisIndex: xAxes,
      filterMode: 'none',
      height: 18,
      bottom: 0,
      borderColor: 'transparent',
      backgroundColor: withAlpha(theme.muted, 0.05),
      fillerColor: withAlpha(theme.primary, 0.1),
      handleStyle: { color: theme.surface, borderColor: withAlpha(theme.muted, 0.5), borderWidth: 1 },
      moveHandleSize: 3,
      moveHandleStyle: { color: withAlpha(theme.muted, 0.25) },
      dataBackground: {
        lineStyle: { color: withAlpha(theme.muted, 0.35) },
        areaStyle: { color: withAlpha(theme.muted, 0.08) },
      },
      selectedDataBackground: {
        lineStyle: { color: withAlpha(theme.primary, 0.7) },
        areaStyle: { color: withAlpha(theme.primary, 0.15) },
      },
      showDetail: false,
      brushSelect: false,
      textStyle: { color: theme.muted, fontSize },
    },
  ];
}

export const ZOOM_HINT_ID = '__zoom_hint__';

// The hint at the top right of a chart saying how to zoom it.
export function zoomHint(theme: ChartTheme, fontSize: number, gesture: ChartZoomGesture) {
  return {
    type: 'text',
    id: ZOOM_HINT_ID,
    silent: true,
    z: 100,
    right: chartGutters(fontSize).right + Math.round(1.25 * fontSize),
    top: Math.round(2 * fontSize),
    style: { text: ZOOM_HINTS[gesture], fill: withAlpha(theme.muted, 0.7), fontSize },
  };
}
