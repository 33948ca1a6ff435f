// The third step: the market data the algorithms read, recorded ranges or live feeds.
import { Trash2 } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { apiRangeToDays, dayRangeToApi } from '@/lib/dayRange';
import { addDraftDataSources, isSweepKind, removeDraftDataSources, restepDraftDataSources, retimeDraftDataSources, sourceTypeOf } from '../draft';
import { AddDataSourceDialog } from '../pickers';
import { timingOf, type StepProps } from './parts';

export function DataStep({ draft, setDraft, creating, sourceLabel }: StepProps & { sourceLabel: (tickerId: string) => string }) {
  const sourceIds = Object.keys(draft.dataSources);
  return (
    <div className="flex flex-col gap-2 rounded-md border p-3">
      <div className="flex items-center justify-between">
        <span className="text-sm font-medium">{isSweepKind(draft.kind) ? 'Instruments' : 'Data sources'}</span>
        <AddDataSourceDialog
          sourceType={sourceTypeOf(draft.kind)}
          defaults={timingOf(draft.dataSources)}
          existingSources={sourceIds.length}
          primaryQuoteAsset={draft.primaryQuoteAsset}
          disabled={creating}
          onRetime={async (timing) => {
            setDraft((d) => ({
              ...d,
              dataSources:
                timing.type === 'historical'
                  ? retimeDraftDataSources(d.dataSources, { ...dayRangeToApi(timing.start, timing.end), interval: timing.interval })
                  : restepDraftDataSources(d.dataSources, timing.interval),
            }));
            return true;
          }}
          onAdd={async (descriptions) => {
            setDraft((d) => ({ ...d, dataSources: addDraftDataSources(d.dataSources, descriptions) }));
            return [];
          }}
        />
      </div>
      {sourceIds.length === 0 ? (
        <p className="text-sm text-muted-foreground">No data sources yet.</p>
      ) : (
        <ul className="flex flex-col gap-1" aria-label="Data sources">
          {Object.entries(draft.dataSources).map(([id, d]) => {
            const days = d.type === 'historical' ? apiRangeToDays(d.start, d.end) : null;
            return (
              <li key={id} className="flex items-center gap-2 text-sm">
                <b>{sourceLabel(d.ticker)}</b>
                <span className="text-muted-foreground">
                  {d.interval}
                  {days ? ` · ${days.start} to ${days.end}` : d.type === 'live' ? ` · ${d.venue}` : ''}
                </span>
                <Button variant="ghost" size="icon" className="ml-auto size-7" aria-label={`Remove ${sourceLabel(d.ticker)}`} onClick={() => setDraft((x) => removeDraftDataSources(x, [id]))}>
                  <Trash2 aria-hidden />
                </Button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
