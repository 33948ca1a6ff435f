import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { Link, useNavigate } from 'react-router';
import { Eye, EyeOff, TrendingUp } from 'lucide-react';
import { fetchCurrentUser, signInWithGoogle } from '@/auth/identity';
import { isDesktop } from '@/desktop/bridge';
import { Button } from '@/components/ui/button';
import { Spinner } from '@/components/ui/basic';
import { cn } from '@/lib/cn';
import { DASHBOARD_HOME } from '@/lib/routes';
import { selectAnimationsEnabled } from '@/store/settingsSlice';
import { setAuthenticated } from '@/store/authSlice';
import { useAppDispatch, useAppSelector } from '@/store/store';
import { ThemeModeToggle } from '@/theme/ThemeMode';
import { FooterLinks } from '@/shell/FooterLinks';
import { authErrorMessage } from './authErrors';

export const SIGN_IN_STEP_MESSAGES: Record<string, string> = {
  CONFIRM_SIGN_UP: "This account hasn't been confirmed yet. Check your email.",
  RESET_PASSWORD: 'This password has to be reset before you can sign in.',
  CONFIRM_SIGN_IN_WITH_NEW_PASSWORD_REQUIRED: 'This account needs a new password before you can sign in.',
  CONFIRM_SIGN_IN_WITH_SMS_CODE: "This account uses SMS verification, which isn't supported here yet.",
  CONFIRM_SIGN_IN_WITH_TOTP_CODE: "This account uses an authenticator app, which isn't supported here yet.",
  CONTINUE_SIGN_IN_WITH_TOTP_SETUP: 'This account has to finish setting up an authenticator app first.',
};
export function signInStepMessage(step: string): string {
  return SIGN_IN_STEP_MESSAGES[step] ?? "This account needs a further step to sign in that isn't supported here yet.";
}

// After a sign-in: tell the store who it is (when that can be read) and open the dashboard.
export function useFinishSignIn(): () => Promise<void> {
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  return useCallback(async () => {
    const user = await fetchCurrentUser();
    if (user) dispatch(setAuthenticated(user));
    navigate(DASHBOARD_HOME, { replace: true });
  }, [dispatch, navigate]);
}

export function useGoogleSignIn(setError: (message: string | null) => void): { redirecting: boolean; start: () => Promise<void> } {
  const [redirecting, setRedirecting] = useState(false);
  const finish = useFinishSignIn();
  const start = useCallback(async () => {
    setError(null);
    setRedirecting(true);
    try {
      await signInWithGoogle();
      if (isDesktop()) await finish();
    } catch (e) {
      setError(authErrorMessage(e, 'Unable to start Google sign-in.'));
      setRedirecting(false);
    }
  }, [setError, finish]);
  return { redirecting, start };
}

export function GoogleSignInButton({ disabled, redirecting, onClick }: { disabled: boolean; redirecting: boolean; onClick: () => void }) {
  return (
    <Button type="button" variant="outline" className="w-full" disabled={disabled} onClick={onClick}>
      {redirecting ? (
        <>
          <Spinner />
          Redirecting to Google…
        </>
      ) : (
        <>
          <svg viewBox="0 0 24 24" aria-hidden className="size-4">
            <path fill="#4285F4" d="M22.6 12.3c0-.8-.1-1.5-.2-2.2H12v4.2h5.9a5 5 0 0 1-2.2 3.3v2.7h3.6c2.1-1.9 3.3-4.8 3.3-8z" />
            <path fill="#34A853" d="M12 23c3 0 5.5-1 7.3-2.7l-3.6-2.7c-1 .7-2.2 1.1-3.7 1.1-2.9 0-5.3-1.9-6.2-4.5H2.1v2.8A11 11 0 0 0 12 23z" />
            <path fill="#FBBC05" d="M5.8 14.2a6.6 6.6 0 0 1 0-4.3V7.1H2.1a11 11 0 0 0 0 9.9l3.7-2.8z" />
            <path fill="#EA4335" d="M12 5.4c1.6 0 3.1.6 4.2 1.7l3.2-3.2A11 11 0 0 0 2.1 7.1l3.7 2.8C6.7 7.3 9.1 5.4 12 5.4z" />
          </svg>
          Continue with Google
        </>
      )}
    </Button>
  );
}

export function AuthSeparator() {
  return (
    <div className="flex items-center gap-3 text-xs uppercase text-muted-foreground">
      <div className="h-px flex-1 bg-border" />
      or
      <div className="h-px flex-1 bg-border" />
    </div>
  );
}

const SLIDES = [
  { label: 'Backtesting', title: 'Test a strategy before it costs you anything.', body: 'Replay years of candles in seconds, with fees, margin and the fills a real venue would give.' },
  { label: 'Algorithms', title: 'Configured on screen, not in a config file.', body: 'Pick a strategy, set its parameters in a form, and run several side by side.' },
  { label: 'The order journal', title: 'Every order, filled or refused.', body: 'Each decision is recorded with what the market looked like when it was made.' },
  { label: 'Results', title: 'Net worth, drawdown, and what caused them.', body: 'Compare runs on the numbers that matter and trace each move back to its trades.' },
  { label: 'Live trading', title: 'Promote only what held up.', body: 'Paper-trade a set-up on the live market before any money is at stake.' },
];
const SLIDE_MS = 6500;

function Carousel() {
  const animations = useAppSelector(selectAnimationsEnabled);
  const [current, setCurrent] = useState(0);
  useEffect(() => {
    if (!animations) return;
    const timer = setInterval(() => setCurrent((c) => (c + 1) % SLIDES.length), SLIDE_MS);
    return () => clearInterval(timer);
  }, [animations]);
  return (
    <div className="flex w-full max-w-lg flex-col gap-6">
      <div className="relative h-56 w-full">
        {SLIDES.map((s, i) => (
          <div
            key={s.label}
            aria-hidden={i !== current}
            className={cn(
              'absolute inset-0 flex flex-col gap-2 transition-all duration-700',
              i === current ? 'translate-y-0 opacity-100' : i < current ? '-translate-y-4 opacity-0' : 'translate-y-4 opacity-0',
            )}
          >
            <span className="text-xs font-medium uppercase tracking-wide text-primary">{s.label}</span>
            <h2 className="text-2xl font-semibold text-white">{s.title}</h2>
            <p className="text-sm text-slate-300">{s.body}</p>
          </div>
        ))}
      </div>
      <div className="flex gap-2">
        {SLIDES.map((s, i) => (
          <button
            key={s.label}
            type="button"
            aria-label={s.label}
            onClick={() => setCurrent(i)}
            className={cn('h-1.5 rounded-full bg-white/40 transition-all', i === current ? 'w-8 bg-white' : 'w-4')}
          />
        ))}
      </div>
    </div>
  );
}

// The decorative backdrop: a row of candles and a glowing rising curve.
const CANDLES = [38, 44, 41, 50, 47, 55, 52, 60, 57, 66, 63, 70, 68, 76, 73, 80, 78, 86, 83, 90];
function Backdrop() {
  return (
    <svg aria-hidden className="pointer-events-none absolute inset-x-0 bottom-16 h-64 w-full opacity-40" viewBox="0 0 400 100" preserveAspectRatio="none">
      <defs>
        <filter id="qv-glow">
          <feGaussianBlur stdDeviation="1.5" />
        </filter>
      </defs>
      {CANDLES.map((close, i) => {
        const open = i === 0 ? close - 4 : CANDLES[i - 1];
        const up = close >= open;
        const x = 10 + i * 19.5;
        const top = 100 - Math.max(open, close);
        const height = Math.max(2, Math.abs(close - open));
        return (
          <g key={x} fill={up ? '#22c55e' : '#ef4444'} stroke={up ? '#22c55e' : '#ef4444'}>
            <line x1={x + 3} x2={x + 3} y1={top - 4} y2={top + height + 4} strokeWidth="0.6" />
            <rect x={x} y={top} width="6" height={height} />
          </g>
        );
      })}
      <path d="M0,85 C80,80 120,70 180,55 S300,30 400,12" fill="none" stroke="#6a7ccd" strokeWidth="3" filter="url(#qv-glow)" />
      <path d="M0,85 C80,80 120,70 180,55 S300,30 400,12" fill="none" stroke="#9ab0e5" strokeWidth="1" />
    </svg>
  );
}

export function AuthLayout({ title, description, children }: { title: string; description: ReactNode; children: ReactNode }) {
  return (
    <div className="relative flex min-h-full flex-col bg-slate-950 text-slate-100">
      <div
        aria-hidden
        className="pointer-events-none absolute inset-0 opacity-20"
        style={{
          backgroundImage:
            'linear-gradient(to right, rgb(148 163 184 / 0.2) 1px, transparent 1px), linear-gradient(to bottom, rgb(148 163 184 / 0.2) 1px, transparent 1px)',
          backgroundSize: '40px 40px',
        }}
      />
      <Backdrop />
      <div className="relative grid flex-1 lg:grid-cols-2">
        <div className="hidden items-center border-r border-white/10 p-12 lg:flex">
          <Carousel />
        </div>
        <div className="relative flex items-center justify-center p-6">
          <div className="absolute right-4 top-4">
            <ThemeModeToggle />
          </div>
          <div className="w-full max-w-md rounded-xl border bg-card p-6 text-card-foreground shadow-lg">
            <Link to={DASHBOARD_HOME} className="mb-4 flex items-center gap-2 font-semibold">
              <span className="flex size-6 items-center justify-center rounded-md bg-primary text-primary-foreground">
                <TrendingUp className="size-4" aria-hidden />
              </span>
              Quarvelline
            </Link>
            <h1 className="text-xl font-semibold">{title}</h1>
            <p className="mb-4 text-sm text-muted-foreground">{description}</p>
            {children}
          </div>
        </div>
      </div>
      <footer className="relative flex justify-end p-4 text-xs text-slate-400">
        <FooterLinks />
      </footer>
    </div>
  );
}

export function PasswordField({
  id,
  value,
  onChange,
  disabled,
  autoComplete,
  minLength,
}: {
  id: string;
  value: string;
  onChange: (v: string) => void;
  disabled: boolean;
  autoComplete: string;
  minLength?: number;
}) {
  const [shown, setShown] = useState(false);
  return (
    <div className="relative">
      <input
        id={id}
        type={shown ? 'text' : 'password'}
        autoComplete={autoComplete}
        placeholder="••••••••"
        required
        minLength={minLength}
        disabled={disabled}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        className="flex h-9 w-full rounded-md border bg-transparent px-3 py-1 pr-9 text-sm focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
      />
      <button
        type="button"
        disabled={disabled}
        onClick={() => setShown((s) => !s)}
        aria-label={shown ? 'Hide password' : 'Show password'}
        className="absolute inset-y-0 right-2 flex items-center text-muted-foreground hover:text-foreground"
      >
        {shown ? <EyeOff className="size-4" aria-hidden /> : <Eye className="size-4" aria-hidden />}
      </button>
    </div>
  );
}
