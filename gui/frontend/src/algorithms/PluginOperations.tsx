// The plug-in operations of the algorithms page: the add-algorithm wizard (upload a package or
// link a project), the library actions of one registration, and the remove dialog. The engine
// keeps, builds, checks and loads the libraries; the page only sends what the user chose.
import type { PluginRegistration } from '@/api/records';
import { useRef, useState, type ReactElement, type ReactNode } from 'react';
import { FileUp, Hammer, Info, Loader2, Power, PowerOff, RotateCw, Trash2, TriangleAlert, X } from 'lucide-react';
import { useBuildPluginMutation, useDeletePluginMutation, useLinkPluginMutation, useLoadPluginMutation, useReloadPluginMutation, useUnloadPluginMutation, useUploadPluginMutation } from '@/api/endpoints';
import { describeApiError } from '@/api/errors';
import { Button } from '@/components/ui/button';
import { Input, Label } from '@/components/ui/basic';
import {
  Alert,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  DialogTrigger,
  DropdownMenuItem,
  DropdownMenuSeparator,
  RadioGroup,
  RadioItem,
} from '@/components/ui/overlay';
import { isDesktop } from '@/desktop/bridge';
import { cn } from '@/lib/cn';
import { toast } from '@/notifications/toast';
import { selectAlgorithm } from '@/store/catalogSlices';
import { useAppDispatch } from '@/store/store';
import {
  canLinkDraft,
  DEFAULT_LINK_DRAFT,
  describePluginRefusal,
  formatFileSize,
  isAcceptedPackage,
  libraryFlags,
  linkRequest,
  packageProblem,
  PACKAGE_ACCEPT,
  PACKAGE_LIMIT_TEXT,
  pluginRefusalReason,
  projectDirProblem,
  type LinkDraft,
} from './plugins';

const failureText = (failure: unknown) => describePluginRefusal(failure) ?? describeApiError(failure);
const nameOf = (reply: PluginRegistration | undefined, fallback: string) => (reply && reply.name !== '' ? reply.name : fallback);

// ---- library actions ---------------------------------------------------------------------

type ActionName = 'load' | 'unload' | 'reload' | 'build';
const ACTION_TEXTS: Record<ActionName, { title: string; description: (name: string) => string; failure: string }> = {
  load: { title: 'Library loaded', description: (n) => `${n} is loaded; its algorithms are available.`, failure: 'Could not load the library' },
  unload: { title: 'Library unloaded', description: (n) => `${n} is unloaded; its algorithms stay listed and cannot run.`, failure: 'Could not unload the library' },
  reload: { title: 'Library reloaded', description: (n) => `${n} was unloaded and loaded again.`, failure: 'Could not reload the library' },
  build: {
    title: 'Build started',
    description: (n) => `The engine is building ${n}; the current build stays loaded until the new one is in.`,
    failure: 'Could not start the build',
  },
};

// The four requests of one registration with one busy flag; each control group has its own.
export function useLibraryActions(registration: PluginRegistration) {
  const [load, l] = useLoadPluginMutation();
  const [unload, u] = useUnloadPluginMutation();
  const [reload, r] = useReloadPluginMutation();
  const [build, b] = useBuildPluginMutation();
  const busy = l.isLoading || u.isLoading || r.isLoading || b.isLoading;
  const run = (name: ActionName, send: (id: string) => Promise<{ data?: PluginRegistration; error?: unknown }>) => async () => {
    const result = await send(registration.id);
    const texts = ACTION_TEXTS[name];
    if (result.error !== undefined) toast.error(texts.failure, { description: failureText(result.error) });
    else toast.success(texts.title, { description: texts.description(nameOf(result.data, registration.name)) });
  };
  return {
    load: run('load', (id) => load(id)),
    unload: run('unload', (id) => unload(id)),
    reload: run('reload', (id) => reload(id)),
    build: run('build', (id) => build(id)),
    ...libraryFlags(registration.state.kind, registration.source.type, busy),
  };
}

export function LibraryButtons({ registration }: { registration: PluginRegistration }) {
  const a = useLibraryActions(registration);
  const linked = registration.source.type === 'linked';
  return (
    <div className="flex flex-wrap items-center gap-2">
      {a.canLoad && (
        <Button size="sm" variant="outline" onClick={() => void a.load()}>
          <Power aria-hidden />
          Load
        </Button>
      )}
      {a.canUnload && (
        <Button size="sm" variant="outline" onClick={() => void a.unload()}>
          <PowerOff aria-hidden />
          Unload
        </Button>
      )}
      <Button size="sm" variant="outline" disabled={!a.canReload} onClick={() => void a.reload()}>
        <RotateCw aria-hidden />
        Reload
      </Button>
      {linked && (
        <Button size="sm" variant="outline" disabled={!a.canBuild} onClick={() => void a.build()}>
          <Hammer aria-hidden />
          Build
        </Button>
      )}
      {a.busy && <Loader2 className="size-4 animate-spin" aria-label="Working" />}
    </div>
  );
}

// The row menu's library items (after a separator); "Remove library…" opens the dialog the
// caller keeps outside the menu.
export function LibraryMenuItems({ registration, onRemove }: { registration: PluginRegistration; onRemove: () => void }) {
  const a = useLibraryActions(registration);
  const linked = registration.source.type === 'linked';
  return (
    <>
      <DropdownMenuSeparator />
      {a.canLoad && <DropdownMenuItem onSelect={() => void a.load()}>Load library</DropdownMenuItem>}
      {a.canUnload && <DropdownMenuItem onSelect={() => void a.unload()}>Unload library</DropdownMenuItem>}
      <DropdownMenuItem disabled={!a.canReload} onSelect={() => void a.reload()}>
        Reload library
      </DropdownMenuItem>
      {linked && (
        <DropdownMenuItem disabled={!a.canBuild} onSelect={() => void a.build()}>
          Build again
        </DropdownMenuItem>
      )}
      <DropdownMenuSeparator />
      <DropdownMenuItem destructive onSelect={onRemove}>
        <Trash2 aria-hidden />
        Remove library…
      </DropdownMenuItem>
    </>
  );
}

// ---- remove dialog -----------------------------------------------------------------------

export function RemoveLibraryDialog({
  registration,
  open,
  onOpenChange,
  onRemoved,
}: {
  registration: PluginRegistration;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onRemoved?: () => void;
}) {
  const [remove, { isLoading }] = useDeletePluginMutation();
  const algorithms = registration.algorithms ?? [];
  const removes =
    algorithms.length === 1 ? `Removes "${algorithms[0].name}".` : `Removes ${algorithms.length} algorithms: ${algorithms.map((a) => a.name).join(', ')}.`;
  const confirm = async () => {
    const result = await remove(registration.id);
    if ('error' in result) {
      toast.error('Could not remove the library', { description: failureText(result.error) });
      return;
    }
    toast.success('Library removed', { description: `${registration.name} is unloaded and its files are gone.` });
    onOpenChange(false);
    onRemoved?.();
  };
  return (
    <Dialog open={open} onOpenChange={(next) => !isLoading && onOpenChange(next)}>
      <DialogContent hideClose={isLoading}>
        <DialogHeader>
          <DialogTitle>Remove this library?</DialogTitle>
          <DialogDescription>
            The engine unloads it, forgets its algorithms and deletes the copy it keeps. A simulation set up with one of them will not start until it is added
            again.
          </DialogDescription>
        </DialogHeader>
        <p className="text-sm">
          <span className="font-mono">{registration.name}</span>
          {registration.file ? ` · ${registration.file}` : ''}
        </p>
        <p className="text-sm text-muted-foreground">{removes}</p>
        <DialogFooter>
          <Button variant="outline" disabled={isLoading} onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button variant="destructive" disabled={isLoading} onClick={() => void confirm()}>
            {isLoading && <Loader2 className="animate-spin" aria-hidden />}
            Remove
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

// ---- add-algorithm wizard ----------------------------------------------------------------

type Method = 'upload' | 'link';

function Step({ n, label, current }: { n: number; label: string; current: boolean }) {
  return (
    <span className={cn(current ? 'font-semibold text-foreground' : 'text-muted-foreground')} aria-current={current ? 'step' : undefined}>
      {n} {label}
    </span>
  );
}

function MethodCard({ value, title, text, format, use }: { value: Method; title: string; text: string; format: string; use: string }) {
  return (
    <label htmlFor={`add-method-${value}`} className="flex cursor-pointer gap-3 rounded-lg border p-3 has-[[data-state=checked]]:border-primary">
      <RadioItem id={`add-method-${value}`} value={value} aria-label={title} className="mt-1" />
      <span className="flex flex-col gap-1 text-sm">
        <span className="font-medium">{title}</span>
        <span className="text-muted-foreground">{text}</span>
        <span className="text-xs">{format}</span>
        <span className="text-xs text-muted-foreground">{use}</span>
      </span>
    </label>
  );
}

function Note({ children }: { children: ReactNode }) {
  return (
    <p className="flex items-start gap-2 text-xs text-muted-foreground">
      <Info className="mt-0.5 size-3.5 shrink-0" aria-hidden />
      <span>{children}</span>
    </p>
  );
}

function PackageChooser({ file, onChange }: { file: File | null; onChange: (file: File | null) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const [over, setOver] = useState(false);
  const hint = `.dll .so .dylib · up to ${PACKAGE_LIMIT_TEXT}`;
  const problem = file ? packageProblem(file) : null;
  const browse = () => input.current?.click();
  return (
    <div className="flex flex-col gap-2">
      <input
        ref={input}
        type="file"
        accept={PACKAGE_ACCEPT}
        className="hidden"
        aria-label="Package file"
        data-testid="package-input"
        onChange={(e) => {
          onChange(e.target.files?.[0] ?? null);
          e.target.value = '';
        }}
      />
      {isDesktop() ? (
        <span className="flex items-center gap-3">
          <Button variant="outline" onClick={browse}>
            <FileUp aria-hidden />
            Choose a package…
          </Button>
          <span className="text-xs text-muted-foreground">{hint}</span>
        </span>
      ) : (
        <div
          role="button"
          tabIndex={0}
          className={cn('flex flex-col items-center gap-1 rounded-lg border border-dashed p-6 text-center text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring', over && 'border-primary bg-accent/40')}
          onClick={browse}
          onKeyDown={(e) => {
            if (e.key === 'Enter' || e.key === ' ') {
              e.preventDefault();
              browse();
            }
          }}
          onDragOver={(e) => {
            e.preventDefault();
            setOver(true);
          }}
          onDragLeave={() => setOver(false)}
          onDrop={(e) => {
            e.preventDefault();
            setOver(false);
            const first = e.dataTransfer.files?.[0];
            if (first) onChange(first);
          }}
        >
          <FileUp className="size-6 text-muted-foreground" aria-hidden />
          <span>Drop a package here, or browse</span>
          <span className="text-xs text-muted-foreground">{hint}</span>
        </div>
      )}
      {file && (
        <div className="flex items-start justify-between gap-2 rounded-md border px-3 py-2 text-sm" data-testid="chosen-package">
          <span className="flex min-w-0 flex-col">
            <span className="truncate font-mono">{file.name}</span>
            <span className="text-xs text-muted-foreground">
              {formatFileSize(file.size)}
              {isAcceptedPackage(file.name) ? ' · Native library' : ''}
            </span>
            {problem && (
              <span role="alert" className="text-xs text-destructive">
                {problem}
              </span>
            )}
          </span>
          <Button variant="ghost" size="icon" className="size-7" aria-label="Remove file" onClick={() => onChange(null)}>
            <X aria-hidden />
          </Button>
        </div>
      )}
      <Note>
        The engine checks the package in a separate process before it keeps it, then loads it. A library built for another platform is refused with a sentence
        saying so.
      </Note>
    </div>
  );
}

function LinkFields({ draft, onChange }: { draft: LinkDraft; onChange: (draft: LinkDraft) => void }) {
  const [touched, setTouched] = useState(false);
  const problem = touched ? projectDirProblem(draft.path) : null;
  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-col gap-1.5">
        <Label htmlFor="link-project-dir">Project directory</Label>
        <Input
          id="link-project-dir"
          className="font-mono"
          placeholder="D:\dev\my-algorithms"
          autoComplete="off"
          spellCheck={false}
          value={draft.path}
          aria-invalid={problem !== null}
          onChange={(e) => onChange({ ...draft, path: e.target.value })}
          onBlur={() => setTouched(true)}
        />
        <span className={cn('text-xs', problem ? 'text-destructive' : 'text-muted-foreground')} data-testid="project-dir-help">
          {problem ??
            'An absolute path on the machine the engine runs on, with Cargo.toml at its root. The engine builds it there and keeps a copy of what came out.'}
        </span>
      </div>
      <div className="flex flex-col gap-1.5">
        <Label htmlFor="link-build-command">Build command</Label>
        <Input id="link-build-command" className="font-mono" autoComplete="off" spellCheck={false} value={draft.buildCommand} onChange={(e) => onChange({ ...draft, buildCommand: e.target.value })} />
      </div>
      <div className="flex flex-col gap-1.5">
        <Label htmlFor="link-artifact">Artifact</Label>
        <Input
          id="link-artifact"
          className="font-mono"
          placeholder="target/release/<library>.dll"
          autoComplete="off"
          spellCheck={false}
          value={draft.artifact}
          onChange={(e) => onChange({ ...draft, artifact: e.target.value })}
        />
        <span className="text-xs text-muted-foreground">
          Where the build leaves the library, relative to the project directory. Leave it empty and the engine reads it off the project's manifest.
        </span>
      </div>
      <Note>
        The build runs as the engine's own user, so the toolchain has to be on its path; under an installed service it usually is not. Rebuilds happen when you
        ask, from the library's menu.
      </Note>
    </div>
  );
}

function Terms({ rows }: { rows: [string, string][] }) {
  return (
    <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
      {rows.map(([term, value]) => (
        <div key={term} className="contents">
          <dt className="text-muted-foreground">{term}</dt>
          <dd className="break-all font-mono">{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function AddAlgorithmWizard({ trigger }: { trigger: ReactElement }) {
  const dispatch = useAppDispatch();
  const [open, setOpen] = useState(false);
  const [step, setStep] = useState(1);
  const [method, setMethod] = useState<Method>('upload');
  const [file, setFile] = useState<File | null>(null);
  const [link, setLink] = useState<LinkDraft>(DEFAULT_LINK_DRAFT);
  const [replacing, setReplacing] = useState(false);
  const [upload, uploading] = useUploadPluginMutation();
  const [linkProject, linking] = useLinkPluginMutation();
  const sending = uploading.isLoading || linking.isLoading;

  const openWith = (next: boolean) => {
    if (sending) return;
    if (next) {
      setStep(1);
      setMethod('upload');
      setFile(null);
      setLink(DEFAULT_LINK_DRAFT);
      setReplacing(false);
    }
    setOpen(next);
  };

  const uploaded = (r: PluginRegistration | undefined) => {
    const name = nameOf(r, file?.name ?? 'The package');
    if (r?.state?.kind === 'failed') toast.warning(`${name} was added but could not be loaded`, { description: r.state.reason ?? undefined });
    else {
      const algorithms = r?.algorithms ?? [];
      if (algorithms.length === 1) toast.success(`Added ${algorithms[0].name}`, { description: `${name} is loaded and the algorithm is available.` });
      else toast.success(`Added ${algorithms.length} algorithms from ${name}`, { description: `${name} is loaded: ${algorithms.map((a) => a.name).join(', ')}.` });
    }
    const first = r?.algorithms?.[0];
    if (first) dispatch(selectAlgorithm(first.id));
    setOpen(false);
  };

  const sendUpload = async (override: boolean) => {
    if (!file) return;
    const result = await upload({ file, override });
    if ('error' in result) {
      if (!override && pluginRefusalReason(result.error) === 'plugin_exists') {
        setReplacing(true);
        return;
      }
      toast.error('Could not add the package', { description: failureText(result.error) });
      return;
    }
    uploaded(result.data);
  };

  const sendLink = async () => {
    const result = await linkProject(linkRequest(link));
    if ('error' in result) {
      toast.error('Could not link the project', {
        description:
          pluginRefusalReason(result.error) === 'plugin_exists'
            ? 'A plugin with this project\'s package name is already in the catalog. Build it from its menu, or remove it first.'
            : failureText(result.error),
      });
      return;
    }
    toast.success(`Linked ${nameOf(result.data, link.path.trim())}`, {
      description: 'The engine is building it. Its algorithms appear once the build ends; the row says how it went.',
    });
    setOpen(false);
  };

  const canNext = step === 1 || (method === 'upload' ? file !== null && packageProblem(file) === null : canLinkDraft(link));
  const descriptions: Record<number, string> = {
    1: 'How does the engine get your code?',
    2: method === 'upload' ? 'Choose the package to upload.' : 'Point the engine at the project.',
    3: replacing ? 'The name is taken.' : 'Check what will be added.',
  };

  return (
    <Dialog open={open} onOpenChange={openWith}>
      <DialogTrigger asChild>{trigger}</DialogTrigger>
      <DialogContent className="max-w-xl" hideClose={sending}>
        <DialogHeader>
          <DialogTitle>Add algorithm</DialogTitle>
          <DialogDescription>{descriptions[step]}</DialogDescription>
          <p className="flex gap-1 text-xs" data-testid="wizard-steps">
            <Step n={1} label="How" current={step === 1} /> · <Step n={2} label="Where" current={step === 2} /> · <Step n={3} label="Review" current={step === 3} />
          </p>
        </DialogHeader>
        {step === 1 && (
          <RadioGroup aria-label="How the engine gets your code" value={method} onValueChange={(v) => setMethod(v as Method)} className="grid gap-2">
            <MethodCard
              value="upload"
              title="Upload a package"
              text="A built library. The engine keeps a copy and loads it straight away."
              format="Native library: .dll .so .dylib"
              use="For: finished algorithms, sharing"
            />
            <MethodCard
              value="link"
              title="Link a project"
              text="A source directory on the engine's machine. The engine builds it and loads what came out."
              format="Rust (Cargo.toml)"
              use="For: developing an algorithm"
            />
          </RadioGroup>
        )}
        {step === 2 && (method === 'upload' ? <PackageChooser file={file} onChange={setFile} /> : <LinkFields draft={link} onChange={setLink} />)}
        {step === 3 && !replacing && (
          <div className="flex flex-col gap-3">
            {method === 'upload' && file ? (
              <Terms
                rows={[
                  ['Source', 'Uploaded package, native library'],
                  ['File', `${file.name} · ${formatFileSize(file.size)}`],
                ]}
              />
            ) : (
              <Terms
                rows={[
                  ['Source', 'Linked project, Rust'],
                  ['Path', link.path.trim()],
                  ['Build', link.buildCommand.trim() + (link.artifact.trim() !== '' ? ` → ${link.artifact.trim()}` : '')],
                ]}
              />
            )}
            <Note>
              {method === 'upload'
                ? 'The engine files the library under its own package name and loads it straight away. Its algorithms are available as soon as this dialog closes.'
                : 'The engine builds the project and loads what came out; the algorithms appear once the build ends.'}
            </Note>
          </div>
        )}
        {step === 3 && replacing && file && (
          <div className="flex flex-col gap-3">
            <Alert tone="warning" className="flex gap-2">
              <TriangleAlert className="size-4 shrink-0" aria-hidden />
              <span>
                A plugin with this package's name is already in the catalog. Replacing it keeps the entry and installs {file.name} as its next generation; a
                simulation set up with its algorithms keeps working if the new build still publishes them.
              </span>
            </Alert>
            <div className="flex justify-end gap-2">
              <Button variant="outline" disabled={sending} onClick={() => setOpen(false)}>
                Keep the existing one
              </Button>
              <Button disabled={sending} onClick={() => void sendUpload(true)}>
                {sending && <Loader2 className="animate-spin" aria-hidden />}
                Replace it
              </Button>
            </div>
          </div>
        )}
        {!replacing && (
          <DialogFooter>
            {step > 1 && (
              <Button variant="outline" disabled={sending} onClick={() => setStep(step - 1)}>
                Back
              </Button>
            )}
            <Button variant="outline" disabled={sending} onClick={() => setOpen(false)}>
              Cancel
            </Button>
            {step < 3 ? (
              <Button disabled={!canNext || sending} onClick={() => setStep(step + 1)}>
                Next
              </Button>
            ) : (
              <Button disabled={sending} onClick={() => void (method === 'upload' ? sendUpload(false) : sendLink())}>
                {sending && <Loader2 className="animate-spin" aria-hidden />}
                Add algorithm
              </Button>
            )}
          </DialogFooter>
        )}
      </DialogContent>
    </Dialog>
  );
}
