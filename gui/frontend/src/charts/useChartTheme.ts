// The chart theme read from the page's colour tokens, recomputed when the theme mode, colour
// theme, font scale or animation setting changes.
import { useEffect, useState } from 'react';
import { useSelector } from 'react-redux';
import { selectAnimationsEnabled, selectColorTheme, selectFontScale } from '@/store/settingsSlice';
import { useThemeMode } from '@/theme/ThemeMode';
import { FALLBACK_THEME, seriesPalette, THEME_PROPERTIES, type ChartTheme } from './theme';

const resolvedColours = new Map<string, string>();

// A colour text as the canvas paints it: "rgb(r, g, b)" when opaque, else "rgba(r, g, b, a)";
// the text itself when no canvas can read it. Each distinct text is painted once.
export function resolveColour(text: string): string {
  const value = text.trim();
  const known = resolvedColours.get(value);
  if (known !== undefined) return known;
  let out = value;
  try {
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    if (context) {
      context.fillStyle = '#000';
      context.fillStyle = value;
      context.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
      out = a === 255 ? `rgb(${r}, ${g}, ${b})` : `rgba(${r}, ${g}, ${b}, ${Number((a / 255).toFixed(3))})`;
    }
  } catch {
    out = value;
  }
  resolvedColours.set(value, out);
  return out;
}

export function readChartTheme(isDark: boolean, animation: boolean): ChartTheme {
  const root = document.documentElement;
  const style = getComputedStyle(root);
  const colours = Object.fromEntries(
    Object.entries(THEME_PROPERTIES).map(([field, property]) => {
      const raw = style.getPropertyValue(property).trim();
      return [field, raw ? resolveColour(raw) : FALLBACK_THEME[field as keyof typeof THEME_PROPERTIES]];
    }),
  ) as Pick<ChartTheme, keyof typeof THEME_PROPERTIES>;
  const size = parseFloat(style.fontSize);
  return {
    ready: true,
    isDark,
    palette: seriesPalette(isDark),
    ...colours,
    animation,
    baseFontSize: Number.isFinite(size) ? size : 16,
  };
}

export function useChartTheme(): ChartTheme {
  const { resolved } = useThemeMode();
  const colorTheme = useSelector(selectColorTheme);
  const fontScale = useSelector(selectFontScale);
  const animation = useSelector(selectAnimationsEnabled);
  const [theme, setTheme] = useState<ChartTheme>(FALLBACK_THEME);
  // Read after the page is hydrated and its attributes are set.
  useEffect(() => {
    setTheme(readChartTheme(resolved === 'dark', animation));
  }, [resolved, colorTheme, fontScale, animation]);
  return theme;
}
