import { useEffect, useState } from 'react';
import { DESKTOP_COMMANDS, DESKTOP_EVENTS, invokeDesktop, listenDesktop } from '@/desktop/bridge';
import { shellOs, windowFrame, type ShellOs, type WindowFrame } from './frame';

// The frame values never change for a document; the first render gives the browser's so the
// drawn page matches a pre-rendered one, then the real ones.
export function useWindowFrame(): WindowFrame {
  const [frame, setFrame] = useState<WindowFrame>('browser');
  useEffect(() => setFrame(windowFrame()), []);
  return frame;
}

export function useShellOs(): ShellOs | null {
  const [os, setOs] = useState<ShellOs | null>(null);
  useEffect(() => setOs(shellOs()), []);
  return os;
}

export interface WindowState {
  maximized: boolean;
  fullscreen: boolean;
}

export function useWindowState(): WindowState {
  const [state, setState] = useState<WindowState>({ maximized: false, fullscreen: false });
  useEffect(() => {
    let live = true;
    const ask = () => {
      Promise.all([invokeDesktop<boolean>(DESKTOP_COMMANDS.isMaximized), invokeDesktop<boolean>(DESKTOP_COMMANDS.isFullscreen)])
        .then(([maximized, fullscreen]) => {
          if (live) setState({ maximized: maximized === true, fullscreen: fullscreen === true });
        })
        .catch(() => {});
    };
    ask();
    const stopShell = listenDesktop(DESKTOP_EVENTS.resized, ask);
    window.addEventListener('resize', ask);
    return () => {
      live = false;
      stopShell();
      window.removeEventListener('resize', ask);
    };
  }, []);
  return state;
}
