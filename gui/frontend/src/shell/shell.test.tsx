import { describe, expect, it } from 'vitest';
import { render, screen, act } from '@testing-library/react';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { Provider } from 'react-redux';
import { makeStore } from '@/store/store';
import { setAuthenticated } from '@/store/authSlice';
import { AuthGate } from '@/app/providers';
import { desktopKeyBlocked } from '@/app/providers';
import { fullName, initials } from '@/pages/UserMenu';
import { signInStepMessage } from '@/pages/authParts';
import { controlsStyle, drawsBorder, drawsControls, movesWindow, shellOs, windowFrame } from '@/frame/frame';
import { isRouteActive, subEntryId } from './navigation';
import { matchShortcut, platformOf, SHORTCUTS, shortcutKeys } from './shortcuts';

const key = (k: string, m: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...m,
});

describe('shortcuts', () => {
  it('match the table and nothing with Shift', () => {
    const cases: [ReturnType<typeof key>, string | null][] = [
      [key('n', { altKey: true }), 'new-simulation'],
      [key('N', { altKey: true }), 'new-simulation'],
      [key('N', { altKey: true, shiftKey: true }), null],
      [key(',', { ctrlKey: true }), 'settings'],
      [key(',', { metaKey: true }), 'settings'],
      [key('/', { ctrlKey: true }), 'shortcuts'],
      [key('b', { ctrlKey: true }), 'sidebar'],
      [key('b', { ctrlKey: true, altKey: true }), null],
      [key('n'), null],
      [key('Enter', { altKey: true }), null],
    ];
    for (const [event, id] of cases) expect(matchShortcut(event)?.id ?? null).toBe(id);
  });
  it('label keys per platform', () => {
    expect(SHORTCUTS.map((s) => shortcutKeys(s, 'other'))).toEqual(['Alt+N', 'Ctrl+,', 'Ctrl+/', 'Ctrl+B']);
    expect(SHORTCUTS.map((s) => shortcutKeys(s, 'mac'))).toEqual(['⌥N', '⌘,', '⌘/', '⌘B']);
    expect(platformOf({ platform: 'MacIntel', userAgent: '' })).toBe('mac');
    expect(platformOf({ platform: '', userAgent: 'Mozilla/5.0 (iPad; CPU OS 17)' })).toBe('mac');
    expect(platformOf({ platform: 'Linux x86_64', userAgent: 'X11' })).toBe('other');
    expect(platformOf(undefined)).toBe('other');
  });
});

describe('navigation', () => {
  const cases: { path: string; route: string; active: boolean; sub: string | null }[] = [
    { path: '/simulations/', route: '/simulations', active: true, sub: null },
    { path: '/simulations', route: '/simulations', active: true, sub: null },
    { path: '/simulations/new', route: '/simulations', active: true, sub: null },
    { path: '/live/new', route: '/live', active: true, sub: null },
    { path: '/simulations/r1/run/u2', route: '/simulations', active: true, sub: 'r1' },
    { path: '/simulations/a%20b', route: '/simulations', active: true, sub: 'a b' },
    { path: '/simulations/%E0%A4%A', route: '/simulations', active: true, sub: null },
    { path: '/simulationsx', route: '/simulations', active: false, sub: null },
    { path: '/live/r1', route: '/simulations', active: false, sub: null },
  ];
  for (const c of cases)
    it(c.path, () => {
      expect(isRouteActive(c.path, c.route)).toBe(c.active);
      expect(subEntryId(c.path, c.route, ['new'])).toBe(c.sub);
    });
});

describe('frame rules', () => {
  it('follow the globals only inside the shell', () => {
    expect(windowFrame(false, 'custom')).toBe('browser');
    expect(windowFrame(true, 'custom')).toBe('custom');
    expect(windowFrame(true, 'overlay')).toBe('overlay');
    expect(windowFrame(true, 'weird')).toBe('native');
    expect(windowFrame(true, undefined)).toBe('native');
    expect(shellOs(false, 'linux')).toBeNull();
    expect(shellOs(true, 'linux')).toBe('linux');
    expect(shellOs(true, 'plan9')).toBeNull();
    expect([movesWindow('custom'), movesWindow('overlay'), movesWindow('native'), movesWindow('browser')]).toEqual([true, true, false, false]);
    expect([drawsControls('custom'), drawsControls('overlay')]).toEqual([true, false]);
    expect([controlsStyle('windows'), controlsStyle('macos'), controlsStyle(null)]).toEqual(['windows', 'linux', 'linux']);
    expect([drawsBorder('custom', 'linux'), drawsBorder('custom', 'windows'), drawsBorder('native', 'linux')]).toEqual([true, false, false]);
  });
  it('the shell keeps browser keys from reloading or leaving the page', () => {
    const input = document.createElement('input');
    const cases: [Partial<KeyboardEvent> & { key: string }, boolean][] = [
      [{ key: 'F5' }, true],
      [{ key: 'r', ctrlKey: true }, true],
      [{ key: 'R', ctrlKey: true }, true],
      [{ key: 'r', ctrlKey: true, altKey: true }, false],
      [{ key: 'ArrowLeft', altKey: true, target: document.body }, true],
      [{ key: 'ArrowLeft', altKey: true, target: input }, false],
      [{ key: '[', metaKey: true }, true],
      [{ key: 'c', ctrlKey: true }, false],
    ];
    for (const [e, blocked] of cases)
      expect(desktopKeyBlocked({ ctrlKey: false, metaKey: false, altKey: false, target: null, ...e } as KeyboardEvent)).toBe(blocked);
  });
});

describe('account menu texts', () => {
  it('names and initials', () => {
    expect(initials(fullName({ name: '', lastName: '' }))).toBe('?');
    expect(fullName({ name: '', lastName: '' })).toBe('');
    expect(initials(fullName({ name: 'ada', lastName: 'lovelace' }))).toBe('AL');
    expect(initials(fullName({ name: 'Mary Ann', lastName: 'Evans' }))).toBe('MA');
    expect(signInStepMessage('CONFIRM_SIGN_UP')).toBe("This account hasn't been confirmed yet. Check your email.");
    expect(signInStepMessage('SOMETHING_NEW')).toBe("This account needs a further step to sign in that isn't supported here yet.");
  });
});

describe('AuthGate', () => {
  function gate(path: string, signedIn: boolean) {
    const store = makeStore({ live: { connection: { visibility: null, connectivity: null } } });
    if (signedIn) store.dispatch(setAuthenticated({ username: 'u', email: 'e', name: 'n', lastName: 'l', pictureUrl: null }));
    const page = (name: string) => (
      <AuthGate>
        <p>{name}</p>
      </AuthGate>
    );
    const router = createMemoryRouter(
      [
        { path: '/login', element: page('login page') },
        { path: '/simulations', element: page('simulations page') },
        { path: '/settings', element: page('settings page') },
        { path: '/logincallback', element: page('callback page') },
      ],
      { initialEntries: [path] },
    );
    render(
      <Provider store={store}>
        <RouterProvider router={router} />
      </Provider>,
    );
    return router;
  }
  const cases: { path: string; signedIn: boolean; lands: string; shows: string }[] = [
    { path: '/login', signedIn: true, lands: '/simulations', shows: 'simulations page' },
    { path: '/settings', signedIn: false, lands: '/login', shows: 'login page' },
    { path: '/settings', signedIn: true, lands: '/settings', shows: 'settings page' },
    { path: '/logincallback', signedIn: false, lands: '/logincallback', shows: 'callback page' },
  ];
  for (const c of cases)
    it(`${c.signedIn ? 'signed in' : 'signed out'} on ${c.path}`, async () => {
      const router = gate(c.path, c.signedIn);
      expect(await screen.findByText(c.shows)).toBeInTheDocument();
      expect(router.state.location.pathname).toBe(c.lands);
      await act(async () => {});
    });
});
