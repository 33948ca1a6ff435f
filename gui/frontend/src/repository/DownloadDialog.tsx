// The "Download candles" dialog: one pair, one interval and a range of days, estimated against
// what the repository already holds and sent to the engine as a download job.
import type { TickerRecord, Venue } from '@/api/records';
import { useMemo, useState } from 'react';
import { Info, Loader2 } from 'lucide-react';
import { useCreateDatasetMutation, useGetDatasetsQuery, useGetTickersQuery, useGetVenuesQuery } from '@/api/endpoints';
import { describeApiError } from '@/api/errors';
import { Button } from '@/components/ui/button';
import { Label } from '@/components/ui/basic';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, NativeSelect } from '@/components/ui/overlay';
import { todayCalendarDay } from '@/lib/dayRange';
import { cn } from '@/lib/cn';
import { toast } from '@/notifications/toast';
import { FilterDatePicker } from '@/components/toolbarPopovers';
import { fetchProblem } from '@/market/dataRules';
import { TickerPicker } from '@/setup/pickers';
import { downloadStarted } from '@/store/downloadJobsSlice';
import { useAppDispatch } from '@/store/store';
import { readRepository, venueLabel } from './coverage';
import { describeHeld, downloadRequest, planDownload, type DownloadPrefill } from './download';

export function pairLocation(ticker: Pick<TickerRecord, 'market' | 'provider'>, venues: readonly Venue[] | undefined): string {
  const parts = [venueLabel(ticker.market, venues)];
  if (ticker.provider.toLowerCase() !== ticker.market.toLowerCase()) parts.push(ticker.provider);
  return parts.join(' · ');
}

function DownloadForm({ prefill, onDone, now }: { prefill: DownloadPrefill; onDone: () => void; now: () => Date }) {
  const dispatch = useAppDispatch();
  const tickers = useGetTickersQuery(undefined);
  const venues = useGetVenuesQuery();
  const datasets = useGetDatasetsQuery();
  const [create, { isLoading: sending }] = useCreateDatasetMutation();
  // The prefilled ticker stands until the user changes it; a picked one replaces it.
  const [prefilled, setPrefilled] = useState<string | null>(prefill.ticker);
  const [picked, setPicked] = useState<TickerRecord | null>(null);
  const [interval, setInterval] = useState(prefill.interval);
  const [start, setStart] = useState<string | null>(prefill.start);
  const [end, setEnd] = useState<string | null>(prefill.end);
  const [today] = useState(() => todayCalendarDay(now()));

  const tickerList = tickers.data ?? [];
  const venueList = venues.data;
  const ticker = picked ?? (prefilled !== null ? (tickerList.find((t) => t.id === prefilled) ?? null) : null);
  const { ranges } = useMemo(() => readRepository(datasets.data), [datasets.data]);
  const plan = planDownload({ ticker, interval, start, end, today, ranges });
  const held = describeHeld(plan.held);
  const canSend = ticker !== null && plan.fetchProblem === null && plan.good && !sending;

  const send = async () => {
    if (!canSend || ticker === null || start === null || end === null) return;
    const request = downloadRequest(ticker.id, plan.interval, start, end);
    const result = await create(request);
    if ('error' in result) {
      toast.error('Could not start the download', { description: describeApiError(result.error) });
      return;
    }
    if (!result.data) {
      toast.error('Could not start the download', { description: 'The engine did not name the new job.' });
      return;
    }
    dispatch(downloadStarted({ id: result.data, request, startedAt: now().toISOString() }));
    toast.success(`Downloading ${ticker.symbol} at ${plan.interval}`, { description: 'Progress shows on the repository page as it arrives.' });
    onDone();
  };

  return (
    <>
      <DialogHeader>
        <DialogTitle>Download candles</DialogTitle>
        <DialogDescription>The engine fetches the range from the provider and stores it in the repository. What is already held is skipped.</DialogDescription>
      </DialogHeader>
      <div className="flex flex-col gap-2">
        <Label>Pair</Label>
        {ticker ? (
          <div className="flex items-center justify-between gap-2 rounded-md border px-3 py-2 text-sm" data-testid="download-pair">
            <span>
              <span className="font-semibold">{ticker.symbol}</span> · {pairLocation(ticker, venueList)}
            </span>
            <Button
              variant="ghost"
              size="sm"
              disabled={sending}
              onClick={() => {
                setPicked(null);
                setPrefilled(null);
              }}
            >
              Change
            </Button>
          </div>
        ) : prefilled !== null && tickers.isLoading ? (
          <p className="flex items-center gap-2 text-sm text-muted-foreground">
            <Loader2 className="size-4 animate-spin" aria-hidden /> Loading the pair...
          </p>
        ) : (
          <div className="h-72 overflow-y-auto">
            <TickerPicker primaryQuoteAsset={null} market={null} unavailable={fetchProblem} selected={[]} onToggle={(t) => setPicked(t)} disabled={sending} />
          </div>
        )}
        {plan.served && <p className="text-xs text-muted-foreground">{plan.served}</p>}
      </div>
      {held && (
        <p className="flex items-start gap-2 text-sm text-muted-foreground">
          <Info className="mt-0.5 size-4 shrink-0" aria-hidden />
          {held}
        </p>
      )}
      <div className="flex flex-wrap items-end gap-3">
        <label className="flex flex-col gap-1 text-sm">
          Interval
          <NativeSelect className="w-24" aria-label="Interval" value={plan.interval} disabled={sending || plan.fetchable.length === 0} onChange={(e) => setInterval(e.target.value)}>
            {plan.fetchable.length === 0 && <option value={plan.interval}>No such interval.</option>}
            {plan.fetchable.map((i) => (
              <option key={i} value={i}>
                {i}
              </option>
            ))}
          </NativeSelect>
        </label>
        <span className="flex flex-col gap-1 text-sm">
          From
          <FilterDatePicker value={start} onChange={setStart} min={plan.earliest} max={plan.lastPublished} disabled={sending} aria-label="Start date" placeholder="Start date" />
        </span>
        <span className="flex flex-col gap-1 text-sm">
          To
          <FilterDatePicker value={end} onChange={setEnd} min={plan.earliest} max={plan.lastPublished} disabled={sending} aria-label="End date" placeholder="End date" />
        </span>
      </div>
      <p role={plan.alert ? 'alert' : 'status'} data-testid="download-status" className={cn('text-sm', plan.alert ? 'text-destructive' : 'text-muted-foreground')}>
        {plan.status}
      </p>
      <DialogFooter>
        <Button variant="outline" disabled={sending} onClick={onDone}>
          Cancel
        </Button>
        <Button disabled={!canSend} onClick={() => void send()}>
          {sending && <Loader2 className="animate-spin" aria-hidden />}
          Download
        </Button>
      </DialogFooter>
    </>
  );
}

// The dialog starts from its prefill each time it opens; it keeps nothing between openings.
export function DownloadDialog({
  open,
  onOpenChange,
  prefill,
  now = () => new Date(),
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  prefill: DownloadPrefill;
  now?: () => Date;
}) {
  // The content is unmounted while the dialog is closed, so every opening starts afresh.
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-xl">
        <DownloadForm prefill={prefill} now={now} onDone={() => onOpenChange(false)} />
      </DialogContent>
    </Dialog>
  );
}
