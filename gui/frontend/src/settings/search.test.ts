import { describe, expect, it } from 'vitest';
import { categoryFromParam, searchSettings, searchWords, settingEmphasis, shownCategory, type CategoryId } from './search';

describe('settings search', () => {
  // query, listed categories with their counts, matched settings
  const cases: [string, Partial<Record<CategoryId, number>>, string[]][] = [
    ['font', { appearance: 1 }, ['appearance.font-scale']],
    ['zo', { appearance: 1, charts: 1 }, ['appearance.font-scale', 'charts.zoom-gesture']],
    ['FONT  size!', { appearance: 1 }, ['appearance.font-scale']],
    ['api key', { credentials: 1 }, ['credentials.binance']],
    ['theme', { appearance: 2 }, ['appearance.theme-mode', 'appearance.color-theme']],
    ['gdpr', { privacy: 0 }, []],
    ['ed25519 pem', { credentials: 1 }, ['credentials.binance']],
    ['live stop', { notifications: 1 }, ['notifications.live-stopped']],
    ['engine', { general: 1, about: 1, notifications: 1 }, ['general.api-endpoint', 'about.engine-build', 'notifications.connection-lost']],
    ['xylophone', {}, []],
    ['font xylophone', {}, []],
  ];
  it.each(cases)('%j lists %j', (query, listed, settings) => {
    const search = searchSettings(query);
    expect(search.isActive).toBe(true);
    expect([...search.categories].sort()).toEqual(Object.keys(listed).sort());
    for (const [id, count] of Object.entries(listed)) expect(search.counts[id as CategoryId]).toBe(count);
    expect([...search.settings].sort()).toEqual([...settings].sort());
  });

  it('is inactive for a query of separators only, and lists every category', () => {
    for (const query of ['', '   ', ' - / , ']) {
      const search = searchSettings(query);
      expect(search.isActive).toBe(false);
      expect(search.categories.size).toBe(7);
      expect(settingEmphasis('appearance.font-scale', search)).toBe('plain');
    }
  });

  it('highlights what matched and dims the rest while active', () => {
    const search = searchSettings('font');
    expect(settingEmphasis('appearance.font-scale', search)).toBe('highlighted');
    expect(settingEmphasis('appearance.theme-mode', search)).toBe('dimmed');
  });

  it('shows the requested category when listed, else the first listed, else none', () => {
    expect(shownCategory('charts', searchSettings('zo'))).toBe('charts');
    expect(shownCategory('general', searchSettings('zo'))).toBe('appearance');
    expect(shownCategory('general', searchSettings('xylophone'))).toBeNull();
    expect(shownCategory('about', searchSettings(''))).toBe('about');
  });

  it('takes the category from the query parameter, General for anything unknown', () => {
    const cases: [string | null, CategoryId][] = [
      ['charts', 'charts'],
      ['about', 'about'],
      [null, 'general'],
      ['', 'general'],
      ['Charts', 'general'],
      ['__proto__', 'general'],
    ];
    for (const [param, id] of cases) expect(categoryFromParam(param)).toBe(id);
  });

  it('splits words on anything but letters and digits', () => {
    expect(searchWords('Ctrl + scroll—Zoom, ed25519')).toEqual(['ctrl', 'scroll', 'zoom', 'ed25519']);
  });
});
