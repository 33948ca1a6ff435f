// The five-step wizard that sets up a new runner: details, balances, data, algorithms, review
// (each step in steps/). Nothing reaches the engine before the create button is pressed.
import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { ArrowLeft, ArrowRight, Check, Loader2 } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '@/components/ui/overlay';
import { describeApiError } from '@/api/errors';
import { useCreateSimulationMutation, useGetAlgorithmsQuery, useGetAssetsQuery, useGetTickersQuery } from '@/api/endpoints';
import { cn } from '@/lib/cn';
import { toast } from '@/notifications/toast';
import { Toolbar } from '@/shell/DashboardLayout';
import {
  buildCreateRequest,
  emptyDraft,
  familyOfKind,
  kindOf,
  linkEverySourceOfSingle,
  listPathOf,
  simulationPathOf,
  validateAlgorithms,
  validateBalances,
  validateData,
  validateDetails,
  validateDraft,
  type Family,
  type SimulationDraft,
} from './draft';
import { AlgorithmsStep } from './steps/AlgorithmsStep';
import { BalancesStep } from './steps/BalancesStep';
import { DataStep } from './steps/DataStep';
import { DetailsStep } from './steps/DetailsStep';
import { ReviewStep, type AfterCreate } from './steps/ReviewStep';

const STEPS = [
  { id: 'details', label: 'Details', description: 'What the simulation is called, how it runs, what it costs.', blocker: validateDetails },
  { id: 'balances', label: 'Balances', description: 'The funds the simulation starts with.', blocker: validateBalances },
  { id: 'data', label: 'Data', description: 'The market data the algorithms will read — recorded, or streamed as it happens.', blocker: validateData },
  { id: 'algorithms', label: 'Algorithms', description: 'What trades the balances, and what each of them reads.', blocker: validateAlgorithms },
  { id: 'review', label: 'Review', description: 'Everything the simulation will be created with.', blocker: () => null },
] as const;

// The furthest step the draft may reach: the first one that blocks, else the review.
export function furthestStep(draft: SimulationDraft): number {
  const at = STEPS.findIndex((s) => s.blocker(draft) !== null);
  return at < 0 ? STEPS.length - 1 : at;
}

export function NewSimulationPage({ family = 'simulation' }: { family?: Family }) {
  const navigate = useNavigate();
  const [draft, setDraftRaw] = useState(() => emptyDraft(family));
  const [step, setStep] = useState(0);
  const [after, setAfter] = useState<AfterCreate>('list');
  const [nameTouched, setNameTouched] = useState(false);
  const [pickedAsset, setPickedAsset] = useState<string | null>(null);
  const [amount, setAmount] = useState('');
  const [create, { isLoading: creating }] = useCreateSimulationMutation();
  // The catalogue the steps read, asked for as the wizard opens.
  useGetAssetsQuery(undefined);
  useGetAlgorithmsQuery();
  const tickerList = useGetTickersQuery(undefined).data ?? [];

  const setDraft = (change: (d: SimulationDraft) => SimulationDraft) => setDraftRaw((d) => linkEverySourceOfSingle(change(d)));
  const kind = kindOf(draft.kind);
  const liveFamily = kind.family === 'live';
  const furthest = furthestStep(draft);
  const reachable = Math.max(furthest, step);
  const go = (to: number) => {
    if (creating) return;
    setStep(Math.min(Math.max(0, to), reachable));
  };
  const blocker = step === STEPS.length - 1 ? validateDraft(draft) : STEPS[step].blocker(draft);
  const symbolOf = (tickerId: string) => tickerList.find((t) => t.id === tickerId)?.symbol;
  const sourceLabel = (tickerId: string) => symbolOf(tickerId) ?? tickerId.slice(0, 8);

  const submit = async (e?: FormEvent) => {
    e?.preventDefault();
    if (step !== STEPS.length - 1 || validateDraft(draft) !== null || creating) return;
    const body = buildCreateRequest(draft, symbolOf);
    const result = await create(body);
    if ('error' in result) {
      toast.error(liveFamily ? 'Could not create live simulation' : 'Could not create simulation', { description: describeApiError(result.error) });
      return;
    }
    toast.success(liveFamily ? 'Live simulation created' : 'Simulation created', { description: draft.name.trim() });
    if (after === 'open') navigate(simulationPathOf(kind.family, result.data));
    else if (after === 'another') {
      setDraftRaw(emptyDraft(family));
      setPickedAsset(null);
      setAmount('');
      setNameTouched(false);
      setStep(0);
    } else navigate(listPathOf(kind.family));
  };

  const steps = { draft, setDraft, creating };
  const bodies = [
    <DetailsStep key="details" {...steps} nameTouched={nameTouched} onNameTouched={() => setNameTouched(true)} />,
    <BalancesStep key="balances" {...steps} pickedAsset={pickedAsset} setPickedAsset={setPickedAsset} amount={amount} setAmount={setAmount} />,
    <DataStep key="data" {...steps} sourceLabel={sourceLabel} />,
    <AlgorithmsStep key="algorithms" {...steps} sourceLabel={sourceLabel} />,
    <ReviewStep key="review" draft={draft} creating={creating} after={after} setAfter={setAfter} />,
  ];
  const cancel = () => navigate(listPathOf(family));
  const home = listPathOf(family);
  const last = step === STEPS.length - 1;
  const liveDraft = familyOfKind(draft.kind) === 'live';

  return (
    <>
      <Toolbar>
        <Button variant="ghost" size="sm" asChild>
          <Link to={home}>
            <ArrowLeft aria-hidden />
            {family === 'live' ? 'Live' : 'Simulations'}
          </Link>
        </Button>
        <h1 className="text-sm font-semibold">{family === 'live' ? 'New Live Simulation' : 'New Simulation'}</h1>
      </Toolbar>
      <Dialog open onOpenChange={(open) => !open && !creating && cancel()}>
        <DialogContent
          className="max-w-3xl"
          hideClose={creating}
          onPointerDownOutside={(e) => e.preventDefault()}
          onInteractOutside={(e) => e.preventDefault()}
          onEscapeKeyDown={(e) => creating && e.preventDefault()}
        >
          <DialogTitle>{liveDraft ? 'New live simulation' : 'New simulation'}</DialogTitle>
          <DialogDescription>{STEPS[step].description}</DialogDescription>
          <nav aria-label="Steps" className="flex flex-wrap gap-1">
            {STEPS.map((s, i) => {
              const done = i < step && s.blocker(draft) === null;
              return (
                <Button
                  key={s.id}
                  type="button"
                  size="sm"
                  variant={i === step ? 'secondary' : 'ghost'}
                  aria-current={i === step ? 'step' : undefined}
                  disabled={creating || i > reachable}
                  onClick={() => go(i)}
                >
                  <span className={cn('flex size-5 items-center justify-center rounded-full border text-xs', i === step && 'border-primary')}>
                    {done ? <Check className="size-3" aria-hidden /> : i + 1}
                  </span>
                  {s.label}
                </Button>
              );
            })}
          </nav>
          <div className="h-1 overflow-hidden rounded-full bg-muted">
            <div className={cn('h-full bg-primary transition-all', creating && 'animate-pulse')} style={{ width: `${((step + 1) / STEPS.length) * 100}%` }} />
          </div>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (last) void submit();
            }}
            className="flex flex-col gap-4"
          >
            <fieldset disabled={creating} className="min-h-64">
              {bodies[step]}
            </fieldset>
            <div className="flex items-center justify-between gap-2 border-t pt-3">
              {step === 0 ? (
                <Button type="button" variant="outline" disabled={creating} onClick={cancel}>
                  Cancel
                </Button>
              ) : (
                <Button type="button" variant="outline" disabled={creating} onClick={() => go(step - 1)}>
                  <ArrowLeft aria-hidden />
                  Back
                </Button>
              )}
              <span className="text-center text-sm text-amber-600" data-testid="step-blocker">
                {blocker}
              </span>
              {last ? (
                <Button key="create" type="submit" disabled={validateDraft(draft) !== null || creating}>
                  {creating && <Loader2 className="animate-spin" aria-hidden />}
                  {liveDraft ? 'Create live simulation' : 'Create simulation'}
                </Button>
              ) : (
                // Its own element: a click that moves to the review step must not land on the
                // submit button drawn in its place (the browser would then submit the form).
                <Button
                  key="next"
                  type="button"
                  disabled={STEPS[step].blocker(draft) !== null || creating}
                  onClick={(e) => {
                    e.preventDefault();
                    go(step + 1);
                  }}
                >
                  Next
                  <ArrowRight aria-hidden />
                </Button>
              )}
            </div>
          </form>
        </DialogContent>
      </Dialog>
    </>
  );
}

export const NewLiveSimulationPage = () => <NewSimulationPage family="live" />;

