// Where requests and the event socket get the signed-in user's access token. The sign-in
// module installs its source when it configures the identity client; until then there is none.
export type AccessTokenSource = () => Promise<string | null>;

let source: AccessTokenSource = async () => null;

export function setAccessTokenSource(next: AccessTokenSource): void {
  source = next;
}

// The current access token, or null; a failing source counts as none.
export async function currentAccessToken(): Promise<string | null> {
  try {
    return await source();
  } catch {
    return null;
  }
}
