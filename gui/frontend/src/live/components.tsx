import { useEffect } from 'react';
import { Radio, RefreshCw, WifiOff } from 'lucide-react';
import { Tooltip } from '@/components/ui/tooltip';
import { formatDateTime } from '@/lib/format';
import { cn } from '@/lib/cn';
import { connectRequested, disconnectRequested, selectLiveState, subscribeRequested, unsubscribeRequested, type LiveStatus } from '@/store/liveSlice';
import { useAppDispatch, useAppSelector } from '@/store/store';

export function LiveConnectionManager() {
  const dispatch = useAppDispatch();
  useEffect(() => {
    dispatch(connectRequested());
    return () => {
      dispatch(disconnectRequested());
    };
  }, [dispatch]);
  return null;
}

export function useLiveTopic(topic: string | null): void {
  const dispatch = useAppDispatch();
  useEffect(() => {
    if (topic === null) return;
    dispatch(subscribeRequested(topic));
    return () => {
      dispatch(unsubscribeRequested(topic));
    };
  }, [dispatch, topic]);
}

export const LIVE_STATUS_TEXTS: Record<LiveStatus, { label: string; detail: string }> = {
  idle: { label: 'Offline', detail: 'Live updates have not been started for this session.' },
  connecting: { label: 'Connecting', detail: 'Opening the live updates connection.' },
  live: { label: 'Connected', detail: 'Simulation status and progress arrive as they happen.' },
  reconnecting: {
    label: 'Reconnecting',
    detail: 'The connection dropped and is being re-established. Pages still load; only live updates are paused.',
  },
  offline: {
    label: 'Disconnected',
    detail: 'Live updates are not arriving. Reload the page to see the current state of a running simulation.',
  },
};

export function LiveConnectionStatus() {
  const live = useAppSelector(selectLiveState);
  const { label, detail } = LIVE_STATUS_TEXTS[live.status];
  const spinning = live.status === 'connecting' || live.status === 'reconnecting';
  const Icon = live.status === 'live' ? Radio : spinning ? RefreshCw : WifiOff;
  const tone =
    live.status === 'live' ? 'text-green-600' : spinning ? 'text-amber-600' : live.status === 'offline' ? 'text-destructive' : 'text-muted-foreground';
  const attempt =
    live.status !== 'live' && live.attempt > 0
      ? `Attempt ${live.attempt}${live.lastError ? ` · ${live.lastError.message}` : ''}`
      : null;
  const lastConnected = live.lastConnectedAt ? formatDateTime(live.lastConnectedAt) : null;
  return (
    <Tooltip
      content={
        <div className="flex max-w-xs flex-col gap-1">
          <span className="font-medium">Live updates: {label.toLowerCase()}</span>
          <span>{detail}</span>
          {attempt && <span>{attempt}</span>}
          {lastConnected && <span>Last connected {lastConnected}</span>}
        </div>
      }
    >
      <span data-testid="live-status" data-status={live.status} className={cn('inline-flex items-center gap-1', tone)}>
        <Icon aria-hidden className={cn('size-3', spinning && 'animate-spin')} />
        {label}
        <span className="sr-only"> — live updates</span>
      </span>
    </Tooltip>
  );
}
