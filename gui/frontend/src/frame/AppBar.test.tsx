import { afterEach, describe, expect, it } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { DesktopBridge } from '@/desktop/bridge';
import { AppBar, AppBarEnd, AppBarProvider } from './AppBar';

function fakeShell() {
  const calls: string[] = [];
  const state = { maximized: false };
  const bridge: DesktopBridge = {
    invoke: async (command) => {
      calls.push(command);
      if (command === 'plugin:window|toggle_maximize') state.maximized = !state.maximized;
      if (command === 'plugin:window|is_maximized') return state.maximized;
      if (command === 'plugin:window|is_fullscreen') return false;
      return null;
    },
    listen: () => () => {},
  };
  return { bridge, calls, state };
}

afterEach(() => {
  delete window.__QUARVELLINE_IPC__;
  delete window.__QUARVELLINE_FRAME__;
  delete window.__QUARVELLINE_OS__;
});

function bar() {
  render(
    <AppBarProvider>
      <AppBar />
      <AppBarEnd>
        <button type="button">Account menu</button>
      </AppBarEnd>
    </AppBarProvider>,
  );
}

describe('AppBar', () => {
  it('in a browser: the mark and the slots, no buttons, no drag region, no window questions', async () => {
    bar();
    expect(await screen.findByRole('button', { name: 'Account menu' })).toBeInTheDocument();
    expect(screen.getByText('Quarvelline')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Minimize' })).toBeNull();
    expect(document.querySelector('[data-app-bar]')).not.toHaveAttribute('data-drag-region');
  });

  it('in the shell: drags from the bar, not from its buttons, and the middle button follows the window', async () => {
    const shell = fakeShell();
    window.__QUARVELLINE_IPC__ = shell.bridge;
    window.__QUARVELLINE_FRAME__ = 'custom';
    window.__QUARVELLINE_OS__ = 'linux';
    bar();
    const maximize = await screen.findByRole('button', { name: 'Maximize' });
    expect(screen.getByRole('button', { name: 'Minimize' })).toHaveAttribute('tabindex', '-1');
    const header = document.querySelector('[data-app-bar]')!;
    expect(header).toHaveAttribute('data-drag-region', 'deep');

    act(() => void fireEvent.mouseDown(screen.getByRole('button', { name: 'Account menu' }), { button: 0, detail: 1 }));
    act(() => void fireEvent.mouseDown(maximize, { button: 0, detail: 1 }));
    expect(shell.calls.filter((c) => c === 'plugin:window|start_dragging')).toEqual([]);
    act(() => void fireEvent.mouseDown(header, { button: 0, detail: 1 }));
    expect(shell.calls.filter((c) => c === 'plugin:window|start_dragging')).toHaveLength(1);

    // A double press maximises; the name changes once the window has resized.
    act(() => void fireEvent.mouseDown(header, { button: 0, detail: 2 }));
    await waitFor(() => expect(shell.state.maximized).toBe(true));
    act(() => void window.dispatchEvent(new Event('resize')));
    expect(await screen.findByRole('button', { name: 'Restore' })).toBeInTheDocument();
    act(() => void fireEvent.click(screen.getByRole('button', { name: 'Restore' })));
    await waitFor(() => expect(shell.state.maximized).toBe(false));
    act(() => void window.dispatchEvent(new Event('resize')));
    expect(await screen.findByRole('button', { name: 'Maximize' })).toBeInTheDocument();
  });

  it('a shell that declares another frame gets no buttons and no drag region', async () => {
    window.__QUARVELLINE_IPC__ = fakeShell().bridge;
    window.__QUARVELLINE_FRAME__ = 'something else';
    bar();
    await screen.findByRole('button', { name: 'Account menu' });
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
    expect(document.querySelector('[data-app-bar]')).not.toHaveAttribute('data-drag-region');
  });
});
