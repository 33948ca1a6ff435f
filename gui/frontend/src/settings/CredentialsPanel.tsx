// The Credentials category: exchange credentials kept by the engine.
import type { SettingsSearch } from './search';

export function CredentialsPanel(_props: { search: SettingsSearch }) {
  return <p className="text-sm text-muted-foreground">Exchange credentials are kept by the engine.</p>;
}
