// The credential forms the engine describes, and the checks a typed form passes before it is sent.
import type { SecretField, SecretForm } from '@/api/records';

export type FormValues = Record<string, string>;
export type FormProblems = Record<string, string>;

const text = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function readField(value: unknown): SecretField | null {
  if (!isObject(value) || typeof value.key !== 'string' || value.key === '') return null;
  const kind = value.kind === 'secret' || value.kind === 'choice' ? value.kind : 'text';
  const options = Array.isArray(value.options)
    ? value.options.filter(isObject).flatMap((o) => (typeof o.value === 'string' ? [{ value: o.value, label: text(o.label, o.value) }] : []))
    : [];
  return {
    key: value.key,
    label: text(value.label, value.key),
    kind,
    required: value.required === true,
    multiline: value.multiline === true,
    help: text(value.help),
    options,
    default: typeof value.default === 'string' ? value.default : null,
  };
}

// The engine's list, read leniently: an entry without a name is left out, a field without a key too.
export function readSecretForms(list: unknown): SecretForm[] {
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).flatMap((s) => {
    if (typeof s.name !== 'string' || s.name === '') return [];
    const fields = Array.isArray(s.fields) ? s.fields.map(readField).filter((f): f is SecretField => f !== null) : [];
    return [{ name: s.name, title: text(s.title, s.name), description: text(s.description), present: s.present === true, fields }];
  });
}

export function initialValues(form: SecretForm): FormValues {
  return Object.fromEntries(form.fields.map((f) => [f.key, f.default ?? '']));
}

export const PEM_MARKER = '“-----BEGIN … PRIVATE KEY-----”';

export function isPemPrivateKey(value: string): boolean {
  return value.includes('-----BEGIN') && /PRIVATE KEY/.test(value);
}

const hasInnerSpace = (value: string) => /\s/.test(value.trim());

export function checkSecretForm(form: SecretForm, values: FormValues): FormProblems {
  const problems: FormProblems = {};
  for (const f of form.fields) {
    const v = (values[f.key] ?? '').trim();
    if (f.required && v === '') problems[f.key] = `${f.label} is required.`;
    else if (f.kind === 'choice' && v !== '' && !(f.options ?? []).some((o) => o.value === v)) problems[f.key] = 'Choose one of the offered values.';
  }
  if (form.name !== 'binance.credentials') return problems;
  const apiKey = (values.api_key ?? '').trim();
  if (!problems.api_key && apiKey !== '' && hasInnerSpace(apiKey)) problems.api_key = 'An API key contains no spaces or line breaks.';
  const secret = (values.secret ?? '').trim();
  const keyType = (values.key_type ?? '').trim();
  if (!problems.secret && secret !== '') {
    const pem = isPemPrivateKey(secret);
    if (keyType === 'hmac') {
      if (pem)
        problems.secret =
          'This is a PEM private key, but the key type is HMAC. An HMAC key is the shared secret string Binance showed when the key was created.';
      else if (hasInnerSpace(secret)) problems.secret = 'An HMAC secret contains no spaces or line breaks.';
    } else if ((keyType === 'ed25519' || keyType === 'rsa') && !pem) {
      const kind = keyType === 'ed25519' ? 'Ed25519' : 'RSA';
      problems.secret = `The key type is ${kind}, so this must be the PEM private key, beginning with ${PEM_MARKER}.`;
    }
  }
  return problems;
}

// What is sent: only the fields with something in them, each trimmed.
export function submissionBody(form: SecretForm, values: FormValues): Record<string, string> {
  const body: Record<string, string> = {};
  for (const f of form.fields) {
    const v = (values[f.key] ?? '').trim();
    if (v !== '') body[f.key] = v;
  }
  return body;
}
