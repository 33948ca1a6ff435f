// The page's sign-in module: configures the identity client (aws-amplify's Cognito user pool
// client), signs in with a password or through the hosted pages, keeps and refreshes tokens,
// tells the store who is signed in, and signs out.
import { Amplify } from 'aws-amplify';
import {
  autoSignIn,
  confirmSignUp,
  decodeJWT,
  fetchAuthSession,
  getCurrentUser,
  resendSignUpCode,
  signIn,
  signInWithRedirect,
  signOut,
  signUp,
  type SignUpOutput,
} from 'aws-amplify/auth';
import { cognitoUserPoolsTokenProvider } from 'aws-amplify/auth/cognito';
import { Hub } from 'aws-amplify/utils';
import type { Dispatch } from '@reduxjs/toolkit';
import { baseApi } from '@/api/baseApi';
import { setAccessTokenSource } from '@/api/token';
import { DESKTOP_COMMANDS, DESKTOP_EVENTS, isDesktop, invokeDesktop, listenDesktop } from '@/desktop/bridge';
import { setAuthenticated, setUnauthenticated, type AuthUser } from '@/store/authSlice';
import {
  BROWSER_ORIGIN,
  CALLBACK_LIMIT_MS,
  DESKTOP_MARKER_KEY,
  DESKTOP_SIGN_IN_LIMIT_MS,
  DESKTOP_SIGN_OUT_LIMIT_MS,
  identityConfig,
  LOOPBACK_PORTS,
  SCOPES,
} from './config';
import { decodeJwt } from './jwt';
import { codeChallenge, randomUrlSafeText } from './pkce';
import { SplitTokenStorage } from './tokenStorage';

export class DesktopSignInError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'DesktopSignInError';
  }
}
export class TokenExchangeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'TokenExchangeError';
  }
}

export const SIGN_IN_TEXTS = {
  timedOut: 'Sign-in timed out. The browser window may have been closed.',
  refused: 'Sign-in was refused: the response did not match this attempt.',
  cancelled: 'Sign-in was cancelled.',
  noCode: 'Sign-in failed: the browser returned no authorization code.',
} as const;

const SIGNED_IN_PAGE = replyPage('Signed in. You can close this tab and return to Quarvelline.');
const SIGNED_OUT_PAGE = replyPage('Signed out. You can close this tab.');
function replyPage(text: string): string {
  return `<!doctype html><html><head><meta charset="utf-8"><title>Quarvelline</title></head><body><p style="font-family:system-ui,sans-serif;margin:3rem">${text}</p></body></html>`;
}

function browserOrigins(): string[] {
  const origins = [BROWSER_ORIGIN];
  if (typeof window !== 'undefined' && /^https?:$/.test(window.location.protocol) && window.location.origin !== BROWSER_ORIGIN)
    origins.push(window.location.origin);
  return origins;
}

let configured = false;

export function configureIdentity(): void {
  if (configured) return;
  configured = true;
  const c = identityConfig();
  const desktopRedirects = (path: string) => LOOPBACK_PORTS.map((p) => `http://localhost:${p}${path}`);
  Amplify.configure({
    Auth: {
      Cognito: {
        userPoolId: c.userPoolId,
        userPoolClientId: c.userPoolClientId,
        ...(c.userPoolEndpoint ? { userPoolEndpoint: c.userPoolEndpoint } : {}),
        loginWith: {
          email: true,
          oauth: {
            domain: c.hostedDomain,
            scopes: [...SCOPES],
            redirectSignIn: [...browserOrigins().map((o) => `${o}/logincallback`), ...desktopRedirects('/logincallback')],
            redirectSignOut: [...browserOrigins().map((o) => `${o}/logoutcallback`), ...desktopRedirects('/logoutcallback')],
            responseType: 'code',
            providers: ['Google'],
          },
        },
      },
    },
  });
  cognitoUserPoolsTokenProvider.setKeyValueStorage(new SplitTokenStorage());
  setAccessTokenSource(accessToken);
}

// The current access token, refreshed first when it (or the ID token) is about to expire.
export async function accessToken(): Promise<string | null> {
  const session = await fetchAuthSession();
  return session.tokens?.accessToken?.toString() ?? null;
}

const claimText = (payload: Record<string, unknown>, key: string) => {
  const v = payload[key];
  return typeof v === 'string' && v !== '' ? v : '';
};

export async function fetchCurrentUser(): Promise<AuthUser | null> {
  try {
    const [user, session] = await Promise.all([getCurrentUser(), fetchAuthSession()]);
    const id = session.tokens?.idToken?.payload as Record<string, unknown> | undefined;
    if (!id) return null;
    return {
      username: user.username,
      email: claimText(id, 'email'),
      name: claimText(id, 'given_name'),
      lastName: claimText(id, 'family_name'),
      pictureUrl: claimText(id, 'picture') || null,
    };
  } catch {
    return null;
  }
}

export async function bootstrapAuthentication(dispatch: Dispatch): Promise<void> {
  try {
    const session = await fetchAuthSession();
    if (session.tokens?.accessToken) {
      const user = await fetchCurrentUser();
      if (user) {
        dispatch(setAuthenticated(user));
        return;
      }
    }
  } catch {
    // Counts as signed out.
  }
  dispatch(setUnauthenticated());
}

export async function signInWithPassword(email: string, password: string): Promise<{ isSignedIn: boolean; nextStep: string }> {
  const result = await signIn({ username: email, password, options: { authFlowType: 'USER_PASSWORD_AUTH' } });
  return { isSignedIn: result.isSignedIn, nextStep: result.nextStep.signInStep };
}

export interface SignUpProgress {
  isSignUpComplete: boolean;
  nextStep: string;
  codeDestination: string | null;
}
function progress(out: SignUpOutput): SignUpProgress {
  const step = out.nextStep.signUpStep;
  const details = 'codeDeliveryDetails' in out.nextStep ? out.nextStep.codeDeliveryDetails : undefined;
  return { isSignUpComplete: out.isSignUpComplete, nextStep: step, codeDestination: step === 'DONE' ? null : (details?.destination ?? null) };
}

export async function signUpWithPassword(email: string, password: string, firstName: string, lastName: string): Promise<SignUpProgress> {
  return progress(
    await signUp({
      username: email,
      password,
      options: {
        userAttributes: { email, given_name: firstName, family_name: lastName },
        autoSignIn: { authFlowType: 'USER_PASSWORD_AUTH' },
      },
    }),
  );
}

export async function confirmSignUpCode(email: string, code: string): Promise<SignUpProgress> {
  return progress(await confirmSignUp({ username: email, confirmationCode: code }));
}

export async function resendSignUpConfirmationCode(email: string): Promise<string | null> {
  const details = await resendSignUpCode({ username: email });
  return details.destination ?? null;
}

export async function completeAutoSignIn(): Promise<boolean> {
  const result = await autoSignIn();
  return result.isSignedIn;
}

export async function signInWithGoogle(): Promise<void> {
  if (isDesktop()) {
    await signInWithDesktopBrowser();
    return;
  }
  await signInWithRedirect({ provider: 'Google' });
}

export async function completeLoginCallback(_address: string): Promise<boolean> {
  return new Promise<boolean>((resolve) => {
    let settled = false;
    const settle = (value: boolean) => {
      if (settled) return;
      settled = true;
      stop();
      clearTimeout(timer);
      resolve(value);
    };
    const stop = Hub.listen('auth', ({ payload }) => {
      if (payload.event === 'signInWithRedirect') settle(true);
      if (payload.event === 'signInWithRedirect_failure') settle(false);
    });
    const timer = setTimeout(() => settle(false), CALLBACK_LIMIT_MS);
    fetchAuthSession()
      .then((s) => {
        if (s.tokens?.accessToken) settle(true);
      })
      .catch(() => {});
  });
}

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export async function signOutUser(): Promise<void> {
  await signOut();
  if (isDesktop()) void signOutOfDesktopBrowser();
}

// Signs out and, whatever happened there, leaves the page signed out with an empty cache.
export async function signOutSession(dispatch: Dispatch): Promise<void> {
  let failure: unknown = null;
  try {
    await signOutUser();
  } catch (e) {
    failure = e;
  }
  dispatch(setUnauthenticated());
  dispatch(baseApi.util.resetApiState());
  if (failure !== null) throw failure;
}

// Waits for the loopback listener's redirect notice; null when the limit passes first. The
// listening starts at the call, so a redirect that comes at once is not missed.
export function waitForRedirect(limitMs: number): { promise: Promise<string | null>; cancel: () => void } {
  let stop = () => {};
  let timer: ReturnType<typeof setTimeout> | undefined;
  const promise = new Promise<string | null>((resolve) => {
    stop = listenDesktop(DESKTOP_EVENTS.signInRedirect, (payload) => {
      const url = typeof payload === 'string' ? payload : (payload as { url?: unknown } | null)?.url;
      if (typeof url !== 'string') return;
      clearTimeout(timer);
      stop();
      resolve(url);
    });
    timer = setTimeout(() => {
      stop();
      resolve(null);
    }, limitMs);
  });
  return {
    promise,
    cancel: () => {
      clearTimeout(timer);
      stop();
    },
  };
}

function cancelListener(port: number): void {
  invokeDesktop(DESKTOP_COMMANDS.signInListenerCancel, { port }).catch(() => {});
}

export async function signInWithDesktopBrowser(): Promise<void> {
  const verifier = randomUrlSafeText();
  const state = randomUrlSafeText();
  const challenge = await codeChallenge(verifier);
  const c = identityConfig();
  const port = Number(await invokeDesktop(DESKTOP_COMMANDS.signInListenerStart, { ports: [...LOOPBACK_PORTS], response: SIGNED_IN_PAGE }));
  const redirectUri = `http://localhost:${port}/logincallback`;
  const wait = waitForRedirect(DESKTOP_SIGN_IN_LIMIT_MS);
  try {
    const query = new URLSearchParams([
      ['response_type', 'code'],
      ['client_id', c.userPoolClientId],
      ['redirect_uri', redirectUri],
      ['scope', SCOPES.join(' ')],
      ['state', state],
      ['code_challenge', challenge],
      ['code_challenge_method', 'S256'],
      ['identity_provider', 'Google'],
    ]);
    await invokeDesktop(DESKTOP_COMMANDS.openUrl, { url: `https://${c.hostedDomain}/oauth2/authorize?${query.toString().replace(/\+/g, '%20')}` });
    const delivered = await wait.promise;
    if (delivered === null) throw new DesktopSignInError(SIGN_IN_TEXTS.timedOut);
    let params: URLSearchParams;
    try {
      params = new URL(delivered).searchParams;
    } catch {
      throw new DesktopSignInError(SIGN_IN_TEXTS.refused);
    }
    if (params.get('state') !== state) throw new DesktopSignInError(SIGN_IN_TEXTS.refused);
    const error = params.get('error');
    if (error !== null) {
      if (error === 'access_denied') throw new DesktopSignInError(SIGN_IN_TEXTS.cancelled);
      throw new DesktopSignInError(`Sign-in failed: ${params.get('error_description') || error}`);
    }
    const code = params.get('code');
    if (!code) throw new DesktopSignInError(SIGN_IN_TEXTS.noCode);
    const tokens = await exchangeAuthorizationCode(code, verifier, redirectUri);
    await storeExchangedTokens(tokens);
    try {
      storage()?.setItem(DESKTOP_MARKER_KEY, '1');
    } catch {
      // Without storage the hosted session outlives a sign-out.
    }
  } finally {
    wait.cancel();
    cancelListener(port);
  }
}

export interface ExchangedTokens {
  accessToken: string;
  idToken?: string;
  refreshToken?: string;
}

export async function exchangeAuthorizationCode(code: string, verifier: string, redirectUri: string): Promise<ExchangedTokens> {
  const c = identityConfig();
  const body = new URLSearchParams([
    ['grant_type', 'authorization_code'],
    ['client_id', c.userPoolClientId],
    ['code', code],
    ['code_verifier', verifier],
    ['redirect_uri', redirectUri],
  ]);
  const response = await fetch(`https://${c.hostedDomain}/oauth2/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: body.toString(),
    credentials: 'omit',
    signal: AbortSignal.timeout(30_000),
  });
  let answer: Record<string, unknown> = {};
  try {
    const parsed: unknown = await response.json();
    if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) answer = parsed as Record<string, unknown>;
  } catch {
    // Not JSON: an empty object.
  }
  if (typeof answer.error === 'string') throw new TokenExchangeError(answer.error);
  if (!response.ok || typeof answer.access_token !== 'string')
    throw new TokenExchangeError(`token endpoint answered ${response.status} without an access token`);
  return {
    accessToken: answer.access_token,
    ...(typeof answer.id_token === 'string' ? { idToken: answer.id_token } : {}),
    ...(typeof answer.refresh_token === 'string' ? { refreshToken: answer.refresh_token } : {}),
  };
}

export async function storeExchangedTokens(tokens: ExchangedTokens, now: () => number = Date.now): Promise<void> {
  // Read first with our own reader, which refuses what is not a token with our sentence.
  const claims = decodeJwt(tokens.accessToken).payload;
  if (tokens.idToken) decodeJwt(tokens.idToken);
  const username = typeof claims.username === 'string' ? claims.username : 'username';
  const iat = claims.iat;
  const clockDrift = typeof iat === 'number' && iat > 0 ? iat * 1000 - now() : 0;
  await cognitoUserPoolsTokenProvider.tokenOrchestrator.setTokens({
    tokens: {
      accessToken: decodeJWT(tokens.accessToken),
      idToken: tokens.idToken ? decodeJWT(tokens.idToken) : undefined,
      refreshToken: tokens.refreshToken,
      clockDrift,
      username,
    },
  });
}

export async function signOutOfDesktopBrowser(): Promise<void> {
  try {
    const s = storage();
    const marker = s?.getItem(DESKTOP_MARKER_KEY);
    s?.removeItem(DESKTOP_MARKER_KEY);
    if (marker == null) return;
  } catch {
    return;
  }
  let port: number;
  try {
    port = Number(await invokeDesktop(DESKTOP_COMMANDS.signInListenerStart, { ports: [...LOOPBACK_PORTS], response: SIGNED_OUT_PAGE }));
  } catch {
    return;
  }
  const wait = waitForRedirect(DESKTOP_SIGN_OUT_LIMIT_MS);
  try {
    const c = identityConfig();
    const query = new URLSearchParams([
      ['client_id', c.userPoolClientId],
      ['logout_uri', `http://localhost:${port}/logoutcallback`],
    ]);
    await invokeDesktop(DESKTOP_COMMANDS.openUrl, { url: `https://${c.hostedDomain}/logout?${query}` });
    await wait.promise;
  } catch {
    // The hosted session may outlive this sign-out; nothing else depends on it.
  } finally {
    wait.cancel();
    cancelListener(port);
  }
}
