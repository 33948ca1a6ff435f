// The values of one authorization-code sign-in with PKCE.

function base64Url(bytes: Uint8Array): string {
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// 32 bytes of the platform's cryptographic random source, as 43 base64url characters.
export function randomUrlSafeText(random: Crypto = crypto): string {
  const bytes = new Uint8Array(32);
  random.getRandomValues(bytes);
  return base64Url(bytes);
}

export async function codeChallenge(verifier: string, subtle: SubtleCrypto = crypto.subtle): Promise<string> {
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}
