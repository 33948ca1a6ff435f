// Which user pool the page signs in with. The build names it (VITE_QV_* variables); a page that
// is given `window.__QUARVELLINE_IDENTITY__` before its script runs (a test run, the local run)
// uses that instead.
export interface IdentityConfig {
  userPoolId: string;
  userPoolClientId: string;
  hostedDomain: string;
  // The user pool's API address, when it is not the region's public one.
  userPoolEndpoint?: string;
}

declare global {
  interface Window {
    __QUARVELLINE_IDENTITY__?: Partial<IdentityConfig>;
  }
}

export const SCOPES = ['email', 'openid', 'profile'] as const;
export const LOOPBACK_PORTS = [53817, 53818, 53819] as const;
export const BROWSER_ORIGIN = 'http://localhost:3000';
export const DESKTOP_MARKER_KEY = 'quarvelline.desktop.federated.v1';
export const DESKTOP_SIGN_IN_LIMIT_MS = 300_000;
export const DESKTOP_SIGN_OUT_LIMIT_MS = 60_000;
export const CALLBACK_LIMIT_MS = 15_000;

const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);

export function identityConfig(): IdentityConfig {
  const given = typeof window !== 'undefined' ? window.__QUARVELLINE_IDENTITY__ : undefined;
  const env = import.meta.env;
  return {
    userPoolId: text(given?.userPoolId) ?? text(env.VITE_QV_USER_POOL_ID) ?? 'eu-west-1_QuarVelline',
    userPoolClientId: text(given?.userPoolClientId) ?? text(env.VITE_QV_USER_POOL_CLIENT_ID) ?? 'quarvelline-desktop',
    hostedDomain: text(given?.hostedDomain) ?? text(env.VITE_QV_HOSTED_DOMAIN) ?? 'auth.quarvelline.app',
    userPoolEndpoint: text(given?.userPoolEndpoint) ?? text(env.VITE_QV_USER_POOL_ENDPOINT),
  };
}
