import { describe, expect, it } from 'vitest';
import { BINANCE_FORM } from '../../test/secretForms';
import { checkSecretForm, initialValues, readSecretForms, submissionBody, type FormValues } from './secretForm';

const PEM = '-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIAb3Xq0vQ2aYbQ==\n-----END PRIVATE KEY-----';
const RSA_PEM = '-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----';
const PUBLIC_PEM = '-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----';
const HMAC = 'NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j';

const HMAC_GIVEN_PEM =
  'This is a PEM private key, but the key type is HMAC. An HMAC key is the shared secret string Binance showed when the key was created.';
const needsPem = (kind: string) =>
  `The key type is ${kind}, so this must be the PEM private key, beginning with “-----BEGIN … PRIVATE KEY-----”.`;

const form = readSecretForms([BINANCE_FORM])[0];
const values = (v: FormValues): FormValues => ({ ...initialValues(form), api_key: 'ABCdef123', ...v });

describe('credential form checks', () => {
  // key type, private key, the private key's problem (undefined: none)
  const cases: [string, string, string | undefined][] = [
    ['hmac', HMAC, undefined],
    ['hmac', `  ${HMAC}\n`, undefined],
    ['hmac', PEM, HMAC_GIVEN_PEM],
    ['hmac', RSA_PEM, HMAC_GIVEN_PEM],
    ['hmac', 'two words', 'An HMAC secret contains no spaces or line breaks.'],
    ['hmac', 'line\nbreak', 'An HMAC secret contains no spaces or line breaks.'],
    ['ed25519', PEM, undefined],
    ['ed25519', HMAC, needsPem('Ed25519')],
    ['ed25519', PUBLIC_PEM, needsPem('Ed25519')],
    ['ed25519', 'PRIVATE KEY but no block', needsPem('Ed25519')],
    ['rsa', RSA_PEM, undefined],
    ['rsa', HMAC, needsPem('RSA')],
    ['ed25519', '   ', 'Private key is required.'],
    ['', PEM, undefined],
  ];
  it.each(cases)('key type %j with %j', (keyType, secret, problem) => {
    const problems = checkSecretForm(form, values({ key_type: keyType, secret }));
    expect(problems.secret).toBe(problem);
  });

  it('asks for every required field of an empty form, and for offered values', () => {
    expect(checkSecretForm(form, initialValues(form))).toEqual({
      api_key: 'API key is required.',
      secret: 'Private key is required.',
      key_type: 'Key type is required.',
    });
    const problems = checkSecretForm(form, values({ key_type: 'dsa', environment: 'moon', secret: PEM }));
    expect(problems).toEqual({ key_type: 'Choose one of the offered values.', environment: 'Choose one of the offered values.' });
  });

  it('refuses an API key with white space inside, but not around', () => {
    const cases: [string, string | undefined][] = [
      ['  ABCdef123  ', undefined],
      ['ABC def', 'An API key contains no spaces or line breaks.'],
      ['ABC\tdef', 'An API key contains no spaces or line breaks.'],
    ];
    for (const [apiKey, problem] of cases)
      expect(checkSecretForm(form, values({ api_key: apiKey, key_type: 'hmac', secret: HMAC })).api_key).toBe(problem);
  });

  it('checks the key shapes of Binance credentials only', () => {
    const other = readSecretForms([{ ...BINANCE_FORM, name: 'other.credentials' }])[0];
    expect(checkSecretForm(other, { api_key: 'A B', secret: PEM, key_type: 'hmac' })).toEqual({});
  });

  it('sends only the fields with text in them, trimmed', () => {
    expect(submissionBody(form, { api_key: '  K  ', secret: `\n${PEM}\n`, key_type: 'ed25519', environment: '  ' })).toEqual({
      api_key: 'K',
      secret: PEM,
      key_type: 'ed25519',
    });
  });

  it('reads a damaged list without failing: nameless entries and keyless fields are left out', () => {
    const forms = readSecretForms([
      null,
      'text',
      { title: 'no name' },
      { name: 'x', fields: [{ label: 'no key' }, { key: 'k', kind: 'weird', options: [{ label: 'no value' }, { value: 'v' }] }] },
    ]);
    expect(forms).toEqual([
      {
        name: 'x',
        title: 'x',
        description: '',
        present: false,
        fields: [{ key: 'k', label: 'k', kind: 'text', required: false, multiline: false, help: '', options: [{ value: 'v', label: 'v' }], default: null }],
      },
    ]);
    expect(readSecretForms({ not: 'a list' })).toEqual([]);
  });
});
