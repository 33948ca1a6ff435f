// The foot of the run's journal: which rows are shown, the page links and the rows per page.
import { Button } from '@/components/ui/button';
import { NativeSelect } from '@/components/ui/overlay';
import { formatCount, formatCountOf } from '@/lib/format';
import { pageLinks, ROWS_PER_PAGE } from './journal';

export function JournalFooter({
  noun,
  rows,
  page,
  pages,
  size,
  setPage,
  setSize,
}: {
  noun: 'Orders' | 'Trades' | 'Events';
  rows: number;
  page: number;
  pages: number;
  size: number;
  setPage: (page: number) => void;
  setSize: (size: number) => void;
}) {
  const first = (page - 1) * size + 1;
  const last = Math.min(rows, page * size);
  return (
    <footer className="flex flex-wrap items-center justify-between gap-2 pt-2 text-xs text-muted-foreground">
      <span data-testid="journal-range">{rows === 0 ? `No ${noun.toLowerCase()}` : `${noun} ${formatCount(first)}–${formatCountOf(last, rows)}`}</span>
      <nav aria-label="Journal pages" className="flex items-center gap-1">
        <Button variant="ghost" size="sm" className="h-7" disabled={page <= 1} onClick={() => setPage(page - 1)}>
          Previous
        </Button>
        {pageLinks(page, pages).map((p, i) =>
          p === 'ellipsis' ? (
            <span key={`e${i}`} aria-hidden>
              …
            </span>
          ) : (
            <Button
              key={p}
              variant={p === page ? 'outline' : 'ghost'}
              size="sm"
              className="h-7 min-w-7 px-2"
              aria-current={p === page ? 'page' : undefined}
              onClick={() => setPage(p)}
            >
              {formatCount(p)}
            </Button>
          ),
        )}
        <Button variant="ghost" size="sm" className="h-7" disabled={page >= pages} onClick={() => setPage(page + 1)}>
          Next
        </Button>
      </nav>
      <NativeSelect aria-label="Rows per page" className="h-7 text-xs" value={String(size)} onChange={(e) => setSize(Number(e.target.value))}>
        {ROWS_PER_PAGE.map((n) => (
          <option key={n} value={n}>
            {n} rows
          </option>
        ))}
      </NativeSelect>
    </footer>
  );
}
