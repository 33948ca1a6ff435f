import { useCallback, useEffect, useRef } from 'react';
import { useNavigate } from 'react-router';
import { useGetLiveSimulationsQuery, useGetSimulationsQuery } from '@/api/endpoints';
import type { Runner } from '@/api/records';
import { useLiveTopic } from '@/live/components';
import { selectLiveStatus } from '@/store/liveSlice';
import { markNotificationsOffered, selectNotificationSettings, setNotificationsEnabled } from '@/store/settingsSlice';
import type { NotificationEvent } from '@/store/settings';
import { useAppDispatch, useAppSelector } from '@/store/store';
import { useStore } from 'react-redux';
import type { RootState } from '@/store/store';
import { toast } from './toast';
import { askForNotifications, onNotificationClick, showNotification, type NotificationAccess, type SystemNotification } from './system';

const LOST_AFTER_MS = 60_000;

export function useEnableNotifications(): () => Promise<NotificationAccess> {
  const dispatch = useAppDispatch();
  return useCallback(async () => {
    const access = await askForNotifications();
    if (access === 'granted') dispatch(setNotificationsEnabled(true));
    return access;
  }, [dispatch]);
}

type Ending = 'completed' | 'stopped' | 'failed';
function endingOf(from: string | undefined, to: string): Ending | null {
  if (from !== 'running' && from !== 'paused') return null;
  return to === 'ready' ? 'completed' : to === 'stopped' ? 'stopped' : to === 'error' ? 'failed' : null;
}

function endingText(name: string, ending: Ending, live: boolean): SystemNotification {
  if (live)
    return ending === 'failed'
      ? { title: `${name} stopped with an error`, body: 'The live run ended on an error. Open it to see what happened.' }
      : { title: `${name} stopped`, body: 'The live run is no longer trading.' };
  if (ending === 'completed') return { title: `${name} finished`, body: 'The run completed. Its results are ready.' };
  if (ending === 'stopped') return { title: `${name} was stopped`, body: 'The run was cancelled. Its results cover the part that ran.' };
  return { title: `${name} failed`, body: 'The run ended on an error. Open it to see what happened.' };
}

function Watched({ runners }: { runners: Runner[] }) {
  return (
    <>
      {runners.map((r) => (
        <WatchedRunner key={r.id} id={r.id} />
      ))}
    </>
  );
}
function WatchedRunner({ id }: { id: string }) {
  useLiveTopic(id);
  return null;
}

export function NotificationManager() {
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const store = useStore<RootState>();
  const settings = useAppSelector(selectNotificationSettings);
  const active = settings.enabled || !settings.offered;
  const simulations = useGetSimulationsQuery(undefined, { skip: !active }).data;
  const live = useGetLiveSimulationsQuery(undefined, { skip: !active }).data;
  const status = useAppSelector(selectLiveStatus);
  const enable = useEnableNotifications();
  const seen = useRef(new Map<string, string>());
  const offering = useRef(false);
  const beenLive = useRef(false);
  const lostTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lostShown = useRef(false);

  const offer = useCallback(() => {
    if (offering.current) return;
    offering.current = true;
    const run = () => {
      dispatch(markNotificationsOffered());
      toast.plain('Want to hear when a run finishes?', {
        description: 'Quarvelline can notify you while it is in the background. You can change this in Settings at any time.',
        duration: 20_000,
        action: { label: 'Turn on', onClick: () => void enable() },
      });
      offering.current = false;
    };
    if (document.hasFocus()) run();
    else window.addEventListener('focus', run, { once: true });
  }, [dispatch, enable]);

  const notify = useCallback(
    (kind: NotificationEvent, n: SystemNotification, route: string | null): boolean => {
      if (document.hasFocus()) return false;
      const now = store.getState().settings.notifications;
      if (now.enabled) {
        if (!now[kind]) return false;
        showNotification(n, route, (r) => navigate(r));
        return true;
      }
      if (!now.offered && kind !== 'connectionLost') offer();
      return false;
    },
    [store, navigate, offer],
  );

  const watchList = useCallback(
    (list: Runner[] | undefined, isLive: boolean) => {
      for (const r of list ?? []) {
        const before = seen.current.get(r.id);
        seen.current.set(r.id, r.status);
        const ending = endingOf(before, r.status);
        if (ending) notify(isLive ? 'liveStopped' : 'runFinished', endingText(r.name, ending, isLive), `${isLive ? '/live/' : '/simulations/'}${r.id}`);
      }
    },
    [notify],
  );
  useEffect(() => watchList(simulations, false), [simulations, watchList]);
  useEffect(() => watchList(live, true), [live, watchList]);

  useEffect(() => {
    if (status === 'live') {
      if (lostTimer.current) clearTimeout(lostTimer.current);
      lostTimer.current = null;
      if (lostShown.current) {
        lostShown.current = false;
        notify('connectionLost', { title: 'Reconnected to Quarvelline', body: 'Live updates are back.' }, null);
      }
      beenLive.current = true;
    } else if (beenLive.current && lostTimer.current === null) {
      lostTimer.current = setTimeout(() => {
        lostShown.current = notify(
          'connectionLost',
          { title: 'Lost the connection to Quarvelline', body: 'Live updates have stopped for a minute. Quarvelline keeps trying to reconnect.' },
          null,
        );
      }, LOST_AFTER_MS);
    }
  }, [status, notify]);
  useEffect(
    () => () => {
      if (lostTimer.current) clearTimeout(lostTimer.current);
    },
    [],
  );
  useEffect(() => onNotificationClick((route) => route && navigate(route)), [navigate]);

  if (!active) return null;
  const watched = [...(simulations ?? []), ...(live ?? [])].filter((r) => r.status === 'running' || r.status === 'paused');
  return <Watched runners={watched} />;
}
