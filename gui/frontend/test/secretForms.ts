// The form as the engine describes Binance credentials.
export const BINANCE_FORM = {
  name: 'binance.credentials',
  title: 'Binance API credentials',
  description: 'The API key and private half used to sign Binance requests.',
  present: false,
  fields: [
    { key: 'api_key', label: 'API key', kind: 'text', required: true, multiline: false, help: 'The API key.' },
    { key: 'secret', label: 'Private key', kind: 'secret', required: true, multiline: true, help: 'The private half.' },
    {
      key: 'key_type',
      label: 'Key type',
      kind: 'choice',
      required: true,
      multiline: false,
      help: 'How requests are signed.',
      options: [
        { value: 'ed25519', label: 'Ed25519 (recommended by Binance)' },
        { value: 'rsa', label: 'RSA' },
        { value: 'hmac', label: 'HMAC-SHA256 (deprecated by Binance)' },
      ],
    },
    {
      key: 'environment',
      label: 'Environment',
      kind: 'choice',
      required: false,
      multiline: false,
      help: 'Which Binance issued the key.',
      options: [
        { value: 'mainnet', label: 'Binance' },
        { value: 'testnet', label: 'Spot testnet' },
      ],
      default: 'mainnet',
    },
  ],
};

