// The summary tiles of a run (see figures.ts for what each shows).
import { cn } from '@/lib/cn';
import { runFigureTiles, type FigureInput, type Tone } from './figures';

const TONES: Record<Exclude<Tone, null>, string> = {
  positive: 'text-[var(--success)]',
  negative: 'text-[var(--destructive)]',
  warning: 'text-[var(--warning)]',
};

export function RunFigures(props: FigureInput) {
  const tiles = runFigureTiles(props);
  if (!tiles) return <p className="text-sm text-muted-foreground">This run predates recorded results.</p>;
  return (
    <dl className="grid grid-cols-2 gap-3 sm:grid-cols-3 lg:grid-cols-4">
      {tiles.map((tile) => (
        <div key={tile.label} className="rounded-md border p-3" data-tile={tile.label}>
          <dt className="text-xs text-muted-foreground">{tile.label}</dt>
          <dd className={cn('text-lg font-semibold tabular-nums', tile.tone && TONES[tile.tone])} data-tone={tile.tone ?? undefined}>
            {tile.value ?? '—'}
          </dd>
          {tile.detail && <dd className="text-xs text-muted-foreground">{tile.detail}</dd>}
        </div>
      ))}
    </dl>
  );
}
