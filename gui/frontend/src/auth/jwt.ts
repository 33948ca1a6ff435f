// Reading a compact JWT's claims (no signature check: the engine verifies tokens; the page only
// reads who is signed in and when the token expires).
export interface Jwt {
  payload: Record<string, unknown>;
  toString(): string;
}

function base64UrlDecode(part: string): string {
  if (!/^[A-Za-z0-9_-]*$/.test(part)) throw new Error('The token is not a JSON Web Token.');
  const b64 = part.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (part.length % 4)) % 4);
  const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

export function decodeJwt(token: string): Jwt {
  const parts = token.split('.');
  if (parts.length !== 3) throw new Error('The token is not a JSON Web Token.');
  let payload: unknown;
  try {
    payload = JSON.parse(base64UrlDecode(parts[1]));
  } catch {
    throw new Error('The token is not a JSON Web Token.');
  }
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) throw new Error('The token is not a JSON Web Token.');
  return { payload: payload as Record<string, unknown>, toString: () => token };
}
