// Where the identity client keeps its tokens. Local storage, as the identity client does by
// default, except for refresh tokens when the desktop shell offers its key store: a refresh
// token outlives every access token, so it is kept where no page script can read it.
import { DESKTOP_COMMANDS, desktopBridge, type DesktopBridge } from '@/desktop/bridge';

export interface KeyValueStorage {
  setItem(key: string, value: string): Promise<void>;
  getItem(key: string): Promise<string | null>;
  removeItem(key: string): Promise<void>;
  clear(): Promise<void>;
}

const REFRESH_SUFFIX = '.refreshToken';

export function isRefreshTokenKey(key: string): boolean {
  return key.startsWith('CognitoIdentityServiceProvider.') && key.endsWith(REFRESH_SUFFIX);
}

class LocalKeyValueStorage implements KeyValueStorage {
  constructor(private readonly store: () => Storage | null) {}
  async setItem(key: string, value: string) {
    try {
      this.store()?.setItem(key, value);
    } catch {
      // A storage that refuses: the identity client keeps the session in memory.
    }
  }
  async getItem(key: string) {
    try {
      return this.store()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }
  async removeItem(key: string) {
    try {
      this.store()?.removeItem(key);
    } catch {
      // Nothing stored to remove.
    }
  }
  async clear() {
    try {
      const s = this.store();
      if (!s) return;
      const keys: string[] = [];
      for (let i = 0; i < s.length; i += 1) {
        const key = s.key(i);
        if (key !== null && key.startsWith('CognitoIdentityServiceProvider.')) keys.push(key);
      }
      for (const key of keys) s.removeItem(key);
    } catch {
      // Nothing stored to remove.
    }
  }
}

export class SplitTokenStorage implements KeyValueStorage {
  private keyStore: Promise<boolean> | null = null;
  private readonly local: LocalKeyValueStorage;
  private readonly held = new Set<string>();

  constructor(
    private readonly bridge: () => DesktopBridge | null = desktopBridge,
    store: () => Storage | null = () => (typeof window !== 'undefined' ? window.localStorage : null),
  ) {
    this.local = new LocalKeyValueStorage(store);
  }

  // Whether the shell grants its key store (asked once).
  private hasKeyStore(): Promise<boolean> {
    this.keyStore ??= (async () => {
      const bridge = this.bridge();
      if (!bridge) return false;
      try {
        await bridge.invoke(DESKTOP_COMMANDS.secureStoreGet, { key: 'quarvelline.probe' });
        return true;
      } catch {
        return false;
      }
    })();
    return this.keyStore;
  }

  async setItem(key: string, value: string) {
    if (isRefreshTokenKey(key) && (await this.hasKeyStore())) {
      await this.bridge()!.invoke(DESKTOP_COMMANDS.secureStoreSet, { key, value });
      this.held.add(key);
      await this.local.removeItem(key);
      return;
    }
    await this.local.setItem(key, value);
  }

  async getItem(key: string) {
    if (isRefreshTokenKey(key) && (await this.hasKeyStore())) {
      const value = await this.bridge()!.invoke(DESKTOP_COMMANDS.secureStoreGet, { key });
      return typeof value === 'string' ? value : null;
    }
    return this.local.getItem(key);
  }

  async removeItem(key: string) {
    if (isRefreshTokenKey(key) && (await this.hasKeyStore())) {
      await this.bridge()!.invoke(DESKTOP_COMMANDS.secureStoreRemove, { key });
      this.held.delete(key);
    }
    await this.local.removeItem(key);
  }

  async clear() {
    if (await this.hasKeyStore()) for (const key of [...this.held]) await this.removeItem(key);
    await this.local.clear();
  }
}
