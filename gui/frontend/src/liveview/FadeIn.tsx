// A figure that fades in over 700 milliseconds whenever the text it shows changes (not when it
// first appears), so the eye catches what a step moved. Nothing fades with animations off.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { selectAnimationsEnabled } from '@/store/settingsSlice';
import { useAppSelector } from '@/store/store';

export const FADE_MS = 700;

export interface Fade {
  // How often the value changed since the figure appeared; a new one restarts the fade.
  changes: number;
  fading: boolean;
  done: () => void;
}

export function useFadeOnChange(value: string): Fade {
  const previous = useRef(value);
  const [fade, setFade] = useState({ changes: 0, fading: false });
  useEffect(() => {
    if (previous.current === value) return;
    previous.current = value;
    setFade((f) => ({ changes: f.changes + 1, fading: true }));
  }, [value]);
  return { ...fade, done: () => setFade((f) => (f.fading ? { ...f, fading: false } : f)) };
}

export function FadeIn({ value, className, children }: { value: string; className?: string; children?: ReactNode }) {
  const animations = useAppSelector(selectAnimationsEnabled);
  const fade = useFadeOnChange(value);
  const fading = animations && fade.fading;
  return (
    <span
      // A new key starts the animation again when a change comes while one still runs.
      key={fade.changes}
      data-fading={fading ? 'true' : 'false'}
      data-changes={fade.changes}
      onAnimationEnd={fade.done}
      className={[className, fading ? 'animate-fade-in' : null].filter(Boolean).join(' ') || undefined}
    >
      {children ?? value}
    </span>
  );
}
