import { useEffect } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { ArrowUpDown, Construction, Filter, Import, ListChecks, Pause, Play, Plus, RefreshCw, Trash2 } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { NotFoundView } from '@/frame/views';
import { DASHBOARD_HOME, recordIds } from '@/lib/routes';
import { Toolbar } from '@/shell/DashboardLayout';

export function IndexPage() {
  const navigate = useNavigate();
  useEffect(() => {
    navigate(DASHBOARD_HOME, { replace: true });
  }, [navigate]);
  return null;
}

const REAL_MODE_TOOLS = [
  ['New Executor', Plus],
  ['Import Simulation', Import],
  ['Refresh', RefreshCw],
  ['Selection', ListChecks],
  ['Run', Play],
  ['Pause', Pause],
  ['Delete', Trash2],
  ['Filter', Filter],
  ['Sort', ArrowUpDown],
] as const;

export function RealModePage() {
  return (
    <>
      <Toolbar>
        <div className="flex flex-wrap items-center gap-1">
          {REAL_MODE_TOOLS.map(([label, Icon]) => (
            <Button key={label} variant="ghost" size="sm">
              <Icon aria-hidden />
              {label}
            </Button>
          ))}
        </div>
      </Toolbar>
      <div className="flex h-full items-center justify-center">
        <div className="flex w-full max-w-md flex-col items-center gap-2 rounded-xl border border-dashed p-6 text-center">
          <Construction className="size-8 text-muted-foreground" aria-hidden />
          <p className="font-medium">Real mode is under construction</p>
          <p className="text-sm text-muted-foreground">Trading with real funds is not built yet. Use Simulations in the meantime.</p>
        </div>
      </div>
    </>
  );
}

// The pages of a section that is not drawn here yet: its title in the toolbar.
export function SectionPage({ title }: { title: string }) {
  return (
    <>
      <Toolbar>
        <h1 className="text-sm font-semibold">{title}</h1>
      </Toolbar>
      <div data-testid="section-page" className="text-sm text-muted-foreground">
        {title}
      </div>
    </>
  );
}

// A runner or run page: a path whose ids do not read shows "not found".
export function RecordPage({ title }: { title: string }) {
  const { pathname } = useLocation();
  const ids = recordIds(pathname);
  if (ids.simulationId === null || (pathname.includes('/run/') && ids.runId === null)) return <NotFoundView />;
  return <SectionPage title={title} />;
}
