// The frame rules: what the shell's window globals mean for the app bar and the window border.
import { isDesktop } from '@/desktop/bridge';

export type WindowFrame = 'browser' | 'custom' | 'overlay' | 'native';
export type ShellOs = 'windows' | 'macos' | 'linux';

export function windowFrame(desktop: boolean = isDesktop(), value: unknown = globalThis.window?.__QUARVELLINE_FRAME__): WindowFrame {
  if (!desktop) return 'browser';
  return value === 'custom' || value === 'overlay' || value === 'native' ? value : 'native';
}

export function shellOs(desktop: boolean = isDesktop(), value: unknown = globalThis.window?.__QUARVELLINE_OS__): ShellOs | null {
  if (!desktop) return null;
  return value === 'windows' || value === 'macos' || value === 'linux' ? value : null;
}

export const movesWindow = (frame: WindowFrame) => frame === 'custom' || frame === 'overlay';
export const drawsControls = (frame: WindowFrame) => frame === 'custom';
export const controlsStyle = (os: ShellOs | null): 'windows' | 'linux' => (os === 'windows' ? 'windows' : 'linux');
export const drawsBorder = (frame: WindowFrame, os: ShellOs | null) => frame === 'custom' && os === 'linux';
