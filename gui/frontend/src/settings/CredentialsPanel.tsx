// The Credentials category: the exchange credentials the engine signs with. The engine describes
// each form; what the user types lives in the open dialog's own state only (never the store, the
// query cache, local storage or a URL) and is sent once, outside the cache, with storeSecret.
import type { SecretField, SecretForm } from '@/api/records';
import { useEffect, useId, useState } from 'react';
import { CheckCircle2, CircleDashed, Eye, EyeOff } from 'lucide-react';
import { baseApi } from '@/api/baseApi';
import { addressOrigin, effectiveApiAddress, isLoopbackHost, requestTarget } from '@/api/address';
import { useClearSecretMutation, useGetSecretsQuery } from '@/api/endpoints';
import { describeApiError } from '@/api/errors';
import { SecretSubmissionError, useStoreSecret } from '@/api/secrets';
import { Button } from '@/components/ui/button';
import { Input, Label, Spinner } from '@/components/ui/basic';
import {
  Alert,
  Checkbox,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
} from '@/components/ui/overlay';
import { cn } from '@/lib/cn';
import { toast } from '@/notifications/toast';
import { acknowledgeCredentialNotice, selectCredentialNoticeAcknowledged, selectGeneralSettings } from '@/store/settingsSlice';
import type { GeneralSettings } from '@/store/settings';
import { useAppDispatch, useAppSelector } from '@/store/store';
import { checkSecretForm, initialValues, readSecretForms, submissionBody, type FormProblems, type FormValues } from './secretForm';
import { SECRET_SETTING_IDS, type SettingsSearch } from './search';
import { SettingRow } from './SettingRow';

// Where a credential would travel, and whether that is this computer.
export function credentialDestination(general: GeneralSettings): { origin: string; local: boolean; problem: string | null } {
  const address = effectiveApiAddress(general);
  return { origin: addressOrigin(address), local: isLoopbackHost(address.host), problem: requestTarget(general).problem };
}

const FIELD_GUARDS = {
  autoComplete: 'off',
  autoCorrect: 'off',
  autoCapitalize: 'off',
  spellCheck: false,
  'data-1p-ignore': true,
  'data-lpignore': 'true',
  'data-bwignore': true,
  'data-form-type': 'other',
} as const;

function ChoiceBox({ id, field, value, onChange }: { id: string; field: SecretField; value: string; onChange: (v: string) => void }) {
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState('');
  const options = field.options ?? [];
  const chosen = options.find((o) => o.value === value);
  const shown = options.filter((o) => o.label.toLowerCase().includes(filter.trim().toLowerCase()));
  const listId = `${id}-options`;
  return (
    <div className="relative">
      <Input
        id={id}
        role="combobox"
        aria-expanded={open}
        aria-controls={listId}
        placeholder="Choose one"
        value={open ? filter : (chosen?.label ?? '')}
        onFocus={() => {
          setFilter('');
          setOpen(true);
        }}
        onBlur={() => setOpen(false)}
        onChange={(e) => {
          setFilter(e.target.value);
          setOpen(true);
        }}
        {...FIELD_GUARDS}
      />
      {open && (
        <ul id={listId} role="listbox" className="absolute z-50 mt-1 max-h-48 w-full overflow-y-auto rounded-md border bg-popover p-1 shadow-md">
          {shown.length === 0 && <li className="px-2 py-1.5 text-sm text-muted-foreground">No matching option.</li>}
          {shown.map((o) => (
            <li
              key={o.value}
              role="option"
              aria-selected={o.value === value}
              className="cursor-pointer rounded-sm px-2 py-1.5 text-sm hover:bg-accent aria-selected:font-medium"
              onMouseDown={(e) => {
                e.preventDefault();
                onChange(o.value);
                setOpen(false);
              }}
            >
              {o.label}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function FieldControl({ id, field, value, onChange }: { id: string; field: SecretField; value: string; onChange: (v: string) => void }) {
  const [revealed, setRevealed] = useState(false);
  if (field.kind === 'choice') return <ChoiceBox id={id} field={field} value={value} onChange={onChange} />;
  if (field.multiline) {
    const masked = field.kind === 'secret' && !revealed;
    return (
      <div className="flex flex-col gap-1">
        <textarea
          id={id}
          rows={6}
          value={value}
          data-masked={masked ? 'true' : 'false'}
          onChange={(e) => onChange(e.target.value)}
          className="w-full rounded-md border bg-transparent px-3 py-2 font-mono text-xs shadow-xs focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
          style={masked ? ({ WebkitTextSecurity: 'disc' } as React.CSSProperties) : undefined}
          {...FIELD_GUARDS}
        />
        {field.kind === 'secret' && (
          <Button type="button" variant="ghost" size="sm" className="self-start" aria-pressed={revealed} onClick={() => setRevealed(!revealed)}>
            {revealed ? <EyeOff aria-hidden /> : <Eye aria-hidden />}
            {revealed ? 'Hide' : 'Show'}
          </Button>
        )}
      </div>
    );
  }
  return (
    <Input
      id={id}
      type={field.kind === 'secret' ? 'password' : 'text'}
      className="font-mono"
      value={value}
      onChange={(e) => onChange(e.target.value)}
      {...FIELD_GUARDS}
    />
  );
}

export function SecretFormDialog({ form, disabled }: { form: SecretForm; disabled: boolean }) {
  const dispatch = useAppDispatch();
  const general = useAppSelector(selectGeneralSettings);
  const send = useStoreSecret();
  const baseId = useId();
  const [open, setOpen] = useState(false);
  const [values, setValues] = useState<FormValues>(() => initialValues(form));
  const [problems, setProblems] = useState<FormProblems>({});
  const [submitted, setSubmitted] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [remoteConfirmed, setRemoteConfirmed] = useState(false);
  const destination = credentialDestination(general);

  const reset = () => {
    setValues(initialValues(form));
    setProblems({});
    setSubmitted(false);
    setError(null);
    setRemoteConfirmed(false);
  };
  const edit = (key: string, v: string) => {
    const next = { ...values, [key]: v };
    setValues(next);
    if (submitted) setProblems(checkSecretForm(form, next));
  };
  const blocked = destination.problem !== null || (!destination.local && !remoteConfirmed);
  const submit = async () => {
    setSubmitted(true);
    const found = checkSecretForm(form, values);
    setProblems(found);
    if (Object.keys(found).length > 0 || blocked) return;
    setSending(true);
    setError(null);
    try {
      await send(form.name, submissionBody(form, values));
      dispatch(baseApi.util.invalidateTags([{ type: 'Secret', id: 'LIST' }]));
      toast.success(`${form.title} stored on this machine.`);
      setOpen(false);
      reset();
    } catch (e) {
      setError(e instanceof SecretSubmissionError ? e.message : 'The credential could not be stored.');
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (sending) return;
        setOpen(next);
        if (!next) reset();
      }}
    >
      <DialogTrigger asChild>
        <Button size="sm" variant={form.present ? 'outline' : 'default'} disabled={disabled}>
          {form.present ? 'Replace' : 'Add credentials'}
        </Button>
      </DialogTrigger>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>{form.title}</DialogTitle>
          <DialogDescription>
            {form.present
              ? 'Whatever is stored is replaced by what you enter here. It cannot be shown first — that is why the form is empty.'
              : form.description}
          </DialogDescription>
        </DialogHeader>
        <form
          noValidate
          autoComplete="off"
          className="flex flex-col gap-4"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          {form.fields.map((f) => {
            const id = `${baseId}-${f.key}`;
            return (
              <div key={f.key} className="flex flex-col gap-1.5">
                <Label htmlFor={id}>
                  {f.label}
                  {!f.required && <span className="font-normal text-muted-foreground"> (optional)</span>}
                </Label>
                <FieldControl id={id} field={f} value={values[f.key] ?? ''} onChange={(v) => edit(f.key, v)} />
                {problems[f.key] ? (
                  <p className="text-xs text-destructive">{problems[f.key]}</p>
                ) : (
                  f.help && <p className="text-xs text-muted-foreground">{f.help}</p>
                )}
              </div>
            );
          })}
          {destination.problem ? (
            <Alert tone="destructive">{destination.problem} Credentials are not sent there.</Alert>
          ) : (
            !destination.local && (
              <Alert tone="warning" className="flex flex-col gap-2">
                <span>
                  This page talks to the engine at <span className="font-mono">{destination.origin}</span>, which is not this computer. What you
                  enter leaves this machine and is kept in that computer's key store.
                </span>
                <label className="flex items-center gap-2">
                  <Checkbox checked={remoteConfirmed} onCheckedChange={(c) => setRemoteConfirmed(c === true)} />
                  Send the credential to {destination.origin}
                </label>
              </Alert>
            )
          )}
          {error && <Alert tone="destructive">{error}</Alert>}
          <DialogFooter>
            <Button
              type="button"
              variant="outline"
              disabled={sending}
              onClick={() => {
                setOpen(false);
                reset();
              }}
            >
              Cancel
            </Button>
            <Button type="submit" disabled={sending || blocked}>
              {sending && <Spinner />}
              {form.present ? 'Replace credentials' : 'Store credentials'}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}

function ClearDialog({ form, disabled }: { form: SecretForm; disabled: boolean }) {
  const [open, setOpen] = useState(false);
  const [clear, { isLoading }] = useClearSecretMutation();
  const run = async () => {
    const result = await clear(form.name);
    if ('error' in result && result.error) {
      toast.error('The credential could not be cleared.', { description: describeApiError(result.error) });
      return;
    }
    toast.success(`${form.title} cleared from this machine.`);
    setOpen(false);
  };
  return (
    <Dialog open={open} onOpenChange={(next) => !isLoading && setOpen(next)}>
      <DialogTrigger asChild>
        <Button size="sm" variant="destructive" disabled={disabled}>
          Clear
        </Button>
      </DialogTrigger>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Clear {form.title.toLowerCase()}?</DialogTitle>
          <DialogDescription className="whitespace-pre-line">
            The credential is removed from this machine’s key store, and anything that signs with it stops working until a new one is entered. It
            cannot be recovered from here — nothing can read it back — but the exchange will still issue you another.
            {'\n\n'}This does <em>not</em> revoke the key at the exchange. If you believe it has leaked, delete it there first.
          </DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" disabled={isLoading} onClick={() => setOpen(false)}>
            Cancel
          </Button>
          <Button variant="destructive" disabled={isLoading} onClick={() => void run()}>
            {isLoading && <Spinner />}
            Clear credentials
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function Notice() {
  return (
    <section className="flex flex-col gap-3 rounded-lg border p-4 text-sm">
      <h3 className="font-medium">How your credentials are handled</h3>
      <p className="text-muted-foreground">
        An exchange API key can move real money, so it is worth knowing exactly where the one you type here ends up. This is all of it.
      </p>
      <dl className="flex flex-col gap-2">
        <dt className="font-medium">It stays on this computer</dt>
        <dd className="text-muted-foreground">
          What you type goes over the loopback connection to the engine on this machine and into the operating system's own credential store, the
          only durable copy. The engine writes credentials to no file it produces — not config.yaml, not run outputs, not crash dumps — and
          nothing is uploaded.
        </dd>
        <dt className="font-medium">The browser keeps nothing</dt>
        <dd className="text-muted-foreground">
          The form's values live in the open dialog only: never in local storage, session storage, a client database, the state store or a URL.
          Closing or submitting the dialog discards them, and a reload starts empty.
        </dd>
        <dt className="font-medium">It is never shown again — not even to you</dt>
        <dd className="text-muted-foreground">
          The engine has no route that returns a credential. The page can only ask whether one is stored, so replacing one means filling the empty
          form again.
        </dd>
        <dt className="font-medium">It stays out of the logs</dt>
        <dd className="text-muted-foreground">
          The engine logs only the name of a secret that was stored or cleared. Its values are held in types that print as a redaction marker and
          erase themselves from memory, and the page sends credential submissions to no error reporting.
        </dd>
      </dl>
      <div className="rounded-md bg-muted/50 p-3">
        <p className="font-medium">What this design does not do</p>
        <ul className="mt-1 list-disc pl-5 text-muted-foreground">
          <li>It trusts this computer and the user signed in to it.</li>
          <li>It cannot limit what a key may do. That is set at the exchange: spot trading only, withdrawals disabled, restricted to your IP address.</li>
          <li>It cannot tell a testnet key from a live one; the environment travels with the credential.</li>
          <li>
            The operating system caps one stored credential at 2,560 bytes, so a 4,096-bit RSA key in PEM form is refused rather than cut. Ed25519
            keys are smaller, and the exchange recommends them.
          </li>
          <li>Clearing removes the key from this machine but does not revoke it at the exchange.</li>
        </ul>
      </div>
    </section>
  );
}

export function CredentialsPanel({ search }: { search: SettingsSearch }) {
  const dispatch = useAppDispatch();
  const acknowledged = useAppSelector(selectCredentialNoticeAcknowledged);
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  const secrets = useGetSecretsQuery();
  const locked = !acknowledged;
  const forms = readSecretForms(secrets.data);

  return (
    <div className="flex flex-col gap-4">
      {mounted && locked && (
        <Alert tone="warning" className="flex flex-col gap-1">
          <strong>Read and understand the note below to continue.</strong>
          <span>
            An exchange API key can move real money. Nothing here can be entered or cleared until you have read how these credentials are handled
            and ticked the box at the end of it — once, and never again on this browser.
          </span>
        </Alert>
      )}
      {secrets.isLoading ? (
        <div className="flex items-center gap-2 text-sm text-muted-foreground">
          <Spinner /> Asking the engine what this machine holds…
        </div>
      ) : secrets.isError ? (
        <Alert tone="destructive" className="flex flex-col items-start gap-2">
          <strong>The engine could not be asked about stored credentials.</strong>
          <span className="font-mono text-xs">{describeApiError(secrets.error)}</span>
          <Button variant="outline" size="sm" disabled={secrets.isFetching} onClick={() => void secrets.refetch()}>
            {secrets.isFetching && <Spinner />}
            Try again
          </Button>
        </Alert>
      ) : forms.length === 0 ? (
        <p className="text-sm text-muted-foreground">
          This engine holds no credentials of any kind yet. When it learns to talk to an exchange, its form appears here.
        </p>
      ) : (
        forms.map((form) => (
          <SettingRow key={form.name} id={SECRET_SETTING_IDS[form.name] ?? `credentials.${form.name}`} search={search} label={form.title} description={form.description}>
            <div className="flex flex-wrap items-center gap-2">
              <span
                data-testid={`secret-status-${form.name}`}
                className={cn('inline-flex items-center gap-1 rounded-full border px-2 py-0.5 text-xs', form.present && 'border-primary text-primary')}
              >
                {form.present ? <CheckCircle2 className="size-3.5" aria-hidden /> : <CircleDashed className="size-3.5" aria-hidden />}
                {form.present ? 'Stored on this machine' : 'Not stored'}
              </span>
              <SecretFormDialog key={`${form.name}-${form.present}`} form={form} disabled={locked} />
              {form.present && <ClearDialog form={form} disabled={locked} />}
            </div>
          </SettingRow>
        ))
      )}
      <Notice />
      {mounted && locked && (
        <label className="flex items-start gap-2 rounded-lg border p-3 text-sm">
          <Checkbox className="mt-0.5" checked={false} onCheckedChange={(c) => c === true && dispatch(acknowledgeCredentialNotice())} />
          <span className="flex flex-col gap-1">
            <span className="font-medium">I have read and understood how credentials are handled.</span>
            <span className="text-muted-foreground">
              Ticking this unlocks the credential forms at the top of the page and puts this question away for good. The explanation above it stays
              where it is.
            </span>
          </span>
        </label>
      )}
    </div>
  );
}
