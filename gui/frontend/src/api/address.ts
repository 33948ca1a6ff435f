// Where the engine is: pure functions of the `general` settings and the shell's window global.
import { API_ENDPOINTS, isValidApiHost, isValidApiPort, type ApiAddress, type ApiEndpointId, type GeneralSettings } from '@/store/settings';
import { isDesktop } from '@/desktop/bridge';

export const FALLBACK_BASE_URL = 'http://localhost:8080/v1';
export const FALLBACK_WEBSOCKET_URL = 'ws://localhost:8080/v1/events';

export interface AddressEnvironment {
  desktop: boolean;
  enginePort: unknown;
}

export function currentEnvironment(): AddressEnvironment {
  const global = typeof window !== 'undefined' ? window.__QUARVELLINE_ENGINE__ : undefined;
  return { desktop: isDesktop(), enginePort: global?.port };
}

function localPreset(): ApiAddress {
  return { ...(API_ENDPOINTS.find((e) => e.id === 'local')!.address as ApiAddress) };
}

export function localAddress(env: AddressEnvironment = currentEnvironment()): ApiAddress {
  const address = localPreset();
  if (isValidApiPort(env.enginePort)) address.port = env.enginePort;
  return address;
}

export function effectiveAddress(general: GeneralSettings, env: AddressEnvironment = currentEnvironment()): ApiAddress | null {
  if (general.apiEndpoint === 'custom') return general.customApiAddress;
  if (general.apiEndpoint === 'local') return localAddress(env);
  return env.desktop ? localAddress(env) : null;
}

export function addressOrigin(address: ApiAddress): string {
  const defaultPort = (address.protocol === 'http' && address.port === 80) || (address.protocol === 'https' && address.port === 443);
  return `${address.protocol}://${address.host}${defaultPort ? '' : `:${address.port}`}`;
}

export function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase();
  return h === 'localhost' || h.endsWith('.localhost') || /^127(?:\.\d{1,3}){3}$/.test(h);
}

// Why requests may not go to this address, or null. A token travels with every request, so an
// engine on another machine is only spoken to over https.
export function addressProblem(address: ApiAddress | null): string | null {
  if (address === null) return null;
  if (address.protocol !== 'https' && !isLoopbackHost(address.host))
    return `An engine on another computer must be reached over https; ${address.host} is set up with http.`;
  return null;
}

export function apiBaseUrlFor(general: GeneralSettings, env: AddressEnvironment = currentEnvironment()): string {
  const address = effectiveAddress(general, env);
  return address === null ? FALLBACK_BASE_URL : `${addressOrigin(address)}/v1/`;
}

function parseBaseUrl(base: string): ApiAddress | null {
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    return null;
  }
  const protocol = url.protocol === 'http:' ? 'http' : url.protocol === 'https:' ? 'https' : null;
  if (protocol === null) return null;
  const port = url.port === '' ? (protocol === 'http' ? 80 : 443) : Number(url.port);
  const host = url.hostname;
  if (!isValidApiHost(host) || !isValidApiPort(port)) return null;
  return { protocol, host, port };
}

export function effectiveApiAddress(general: GeneralSettings, env: AddressEnvironment = currentEnvironment()): ApiAddress {
  return effectiveAddress(general, env) ?? parseBaseUrl(apiBaseUrlFor(general, env)) ?? localAddress(env);
}

export function effectiveApiEndpoint(general: GeneralSettings, env: AddressEnvironment = currentEnvironment()): ApiEndpointId | null {
  if (general.apiEndpoint !== null) return general.apiEndpoint;
  const base = apiBaseUrlFor(general, env);
  for (const preset of API_ENDPOINTS) {
    const address = preset.id === 'local' ? localAddress(env) : preset.address;
    if (address && base.startsWith(addressOrigin(address))) return preset.id;
  }
  return null;
}

export function webSocketUrlFor(general: GeneralSettings, env: AddressEnvironment = currentEnvironment()): string | null {
  const address = effectiveAddress(general, env);
  if (address === null) return null;
  return `${addressOrigin(address).replace(/^http/, 'ws')}/v1/events`;
}

// The base URL with its problem, for the request pipeline: a custom address that may not carry
// a token is refused before anything is sent.
export function requestTarget(general: GeneralSettings, env: AddressEnvironment = currentEnvironment()): { baseUrl: string; problem: string | null } {
  return { baseUrl: apiBaseUrlFor(general, env), problem: addressProblem(effectiveAddress(general, env)) };
}
