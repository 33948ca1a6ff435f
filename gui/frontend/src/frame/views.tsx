import { useEffect, type ReactNode } from 'react';
import { Link } from 'react-router';
import { AlertTriangle, Compass, House, RotateCcw } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { applyAppearance, readSettings } from '@/store/settings';
import { DASHBOARD_HOME } from '@/lib/routes';
import { AppBar } from './AppBar';

export interface ViewError {
  message: string;
  digest?: string;
}

export function ErrorDetails({ error }: { error: ViewError }) {
  const message = (error.message ?? '').trim();
  if (message === '' && !error.digest) return null;
  return (
    <div role="alert" className="w-full select-text break-all rounded-md border border-destructive/40 bg-destructive/10 p-2 text-left font-mono text-[0.6875rem]">
      {message !== '' && <div>{message}</div>}
      {error.digest && <div>Digest {error.digest}</div>}
    </div>
  );
}

function EmptyState({ icon, title, description, children }: { icon: ReactNode; title: string; description: string; children: ReactNode }) {
  return (
    <div className="flex h-full min-h-80 w-full items-center justify-center p-4">
      <div className="flex w-full max-w-md flex-col items-center gap-3 rounded-xl border bg-card/50 p-6 text-center">
        {icon}
        <h1 className="text-lg font-semibold">{title}</h1>
        <p className="text-sm text-muted-foreground">{description}</p>
        {children}
      </div>
    </div>
  );
}

export function NotFoundView() {
  return (
    <EmptyState
      icon={<Compass className="size-8 text-muted-foreground" aria-hidden />}
      title="There is nothing here"
      description="This page does not exist. It may have been removed, or the address is not one Quarvelline knows."
    >
      <Button asChild>
        <Link to={DASHBOARD_HOME}>
          <House aria-hidden />
          Back to simulations
        </Link>
      </Button>
    </EmptyState>
  );
}

export function ErrorView({ error, reset }: { error: ViewError; reset: () => void }) {
  return (
    <EmptyState
      icon={<AlertTriangle className="size-8 text-destructive" aria-hidden />}
      title="Something went wrong on this page"
      description="The rest of the app is unaffected. Trying again usually helps; if it does not, the details below say what failed."
    >
      <ErrorDetails error={error} />
      <div className="flex gap-2">
        <Button onClick={reset}>
          <RotateCcw aria-hidden />
          Try again
        </Button>
        <Button variant="outline" asChild>
          <Link to={DASHBOARD_HOME}>
            <House aria-hidden />
            Back to simulations
          </Link>
        </Button>
      </div>
    </EmptyState>
  );
}

// Replaces the whole document when the root itself cannot be drawn.
export function AppErrorPage({ error, reset }: { error: ViewError; reset: () => void }) {
  // The stored appearance again (what the document's start script did), since the root that
  // kept it in step is gone.
  useEffect(() => {
    try {
      applyAppearance(readSettings().appearance);
    } catch {
      // The stylesheet's defaults stand.
    }
  }, []);
  return (
    <div lang="en" className="flex h-full flex-col">
      <AppBar />
      <div className="flex flex-1 items-center justify-center p-4">
        <div className="flex w-full max-w-md flex-col items-center gap-3 rounded-xl border bg-card p-6 text-center">
          <div className="flex size-10 items-center justify-center rounded-md bg-muted">
            <AlertTriangle className="size-5" aria-hidden />
          </div>
          <h1 className="text-lg font-semibold">Quarvelline stopped</h1>
          <p className="text-sm text-muted-foreground">
            The app could not draw its window. Starting it again usually helps; if it does not, the details below say what failed.
          </p>
          <ErrorDetails error={error} />
          <div className="flex gap-2">
            <Button onClick={reset}>
              <RotateCcw aria-hidden />
              Try again
            </Button>
            <Button variant="outline" asChild>
              <a href="/">Start over</a>
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}
