import { createContext, useContext, useState, type ReactNode, type MouseEvent } from 'react';
import { createPortal } from 'react-dom';
import { Copy, Minus, Square, TrendingUp, X } from 'lucide-react';
import { DESKTOP_COMMANDS, invokeDesktop } from '@/desktop/bridge';
import { cn } from '@/lib/cn';
import { controlsStyle, drawsControls, movesWindow } from './frame';
import { useShellOs, useWindowFrame, useWindowState } from './hooks';

interface Slots {
  start: HTMLElement | null;
  end: HTMLElement | null;
  setStart: (e: HTMLElement | null) => void;
  setEnd: (e: HTMLElement | null) => void;
}
const SlotsContext = createContext<Slots | null>(null);

export function AppBarProvider({ children }: { children: ReactNode }) {
  const [start, setStart] = useState<HTMLElement | null>(null);
  const [end, setEnd] = useState<HTMLElement | null>(null);
  return <SlotsContext.Provider value={{ start, end, setStart, setEnd }}>{children}</SlotsContext.Provider>;
}

export function AppBarStart({ children }: { children: ReactNode }) {
  const slot = useContext(SlotsContext)?.start;
  return slot ? createPortal(children, slot) : null;
}
export function AppBarEnd({ children }: { children: ReactNode }) {
  const slot = useContext(SlotsContext)?.end;
  return slot ? createPortal(children, slot) : null;
}

const INTERACTIVE =
  'a,button,input,select,textarea,label,summary,[contenteditable]:not([contenteditable="false"]),[tabindex]:not([tabindex="-1"]),[role="button"],[role="link"],[role="menuitem"],[role="tab"],[role="checkbox"],[role="radio"],[role="switch"],[role="option"]';

function startDrag(event: MouseEvent<HTMLElement>) {
  if (event.button !== 0) return;
  const target = event.target as HTMLElement;
  if (target.closest(INTERACTIVE)) return;
  if (event.detail === 2) invokeDesktop(DESKTOP_COMMANDS.toggleMaximize).catch(() => {});
  else invokeDesktop(DESKTOP_COMMANDS.startDragging).catch(() => {});
}

// Caption glyphs of the system icon font, in the Windows style.
const GLYPHS = { minimize: '\uE921', maximize: '\uE922', restore: '\uE923', close: '\uE8BB' };

function WindowButtons({ style }: { style: 'windows' | 'linux' }) {
  const { maximized } = useWindowState();
  const base = 'flex h-full w-[46px] items-center justify-center text-foreground';
  const plain = cn(base, 'hover:bg-foreground/10 active:bg-foreground/15');
  const glyph = (g: string) => (
    <span aria-hidden style={{ fontFamily: '"Segoe Fluent Icons", "Segoe MDL2 Assets"', fontSize: 10 }}>
      {g}
    </span>
  );
  const icon = (node: ReactNode) => <span className="[&_svg]:size-3.5">{node}</span>;
  return (
    <div className="flex h-full">
      <button type="button" tabIndex={-1} aria-label="Minimize" className={plain} onClick={() => invokeDesktop(DESKTOP_COMMANDS.minimize).catch(() => {})}>
        {style === 'windows' ? glyph(GLYPHS.minimize) : icon(<Minus />)}
      </button>
      <button type="button" tabIndex={-1} aria-label={maximized ? 'Restore' : 'Maximize'} className={plain} onClick={() => invokeDesktop(DESKTOP_COMMANDS.toggleMaximize).catch(() => {})}>
        {style === 'windows' ? glyph(maximized ? GLYPHS.restore : GLYPHS.maximize) : icon(maximized ? <Copy /> : <Square />)}
      </button>
      <button
        type="button"
        tabIndex={-1}
        aria-label="Close"
        className={cn(base, 'hover:bg-[#c42b1c] hover:text-white active:bg-[#c42b1c]/90')}
        onClick={() => invokeDesktop(DESKTOP_COMMANDS.close).catch(() => {})}
      >
        {style === 'windows' ? glyph(GLYPHS.close) : icon(<X />)}
      </button>
    </div>
  );
}

export function ProductMark({ className }: { className?: string }) {
  return (
    <span className={cn('flex items-center gap-1.5', className)}>
      <span className="flex size-5 items-center justify-center rounded-md bg-primary text-primary-foreground">
        <TrendingUp className="size-3.5" aria-hidden />
      </span>
      <span className="text-xs font-semibold">Quarvelline</span>
    </span>
  );
}

export function AppBar() {
  const frame = useWindowFrame();
  const os = useShellOs();
  const slots = useContext(SlotsContext);
  const moves = movesWindow(frame);
  return (
    <header
      data-app-bar
      data-drag-region={moves ? 'deep' : undefined}
      onMouseDown={moves ? startDrag : undefined}
      className={cn('relative flex h-[var(--app-bar-height)] shrink-0 items-center border-b bg-sidebar text-sidebar-foreground', frame === 'overlay' && 'pl-19')}
    >
      <div ref={slots?.setStart} className="flex h-full items-center px-1" />
      <div className="pointer-events-none absolute inset-0 flex items-center justify-center">
        <ProductMark />
      </div>
      <div className="flex-1" />
      <div ref={slots?.setEnd} className="flex h-full items-center px-1" />
      {drawsControls(frame) && <WindowButtons style={controlsStyle(os)} />}
    </header>
  );
}
