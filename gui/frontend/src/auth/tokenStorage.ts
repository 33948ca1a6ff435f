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
  // Refresh tokens the key store would not take (it may answer, yet be unable to store: a
  // keyring that is locked or cannot be made). They live as long as this page, as a session
  // does when storage is unavailable, and never reach local storage.
  private readonly unstored = new Map<string, string>();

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
      await this.local.removeItem(key);
      try {
        await this.bridge()!.invoke(DESKTOP_COMMANDS.secureStoreSet, { key, value });
        this.held.add(key);
        this.unstored.delete(key);
      } catch (e) {
        this.unstored.set(key, value);
        console.warn(`The key store did not keep the session (${e instanceof Error ? e.message : String(e)}); it lasts while this window is open.`);
      }
      return;
    }
    await this.local.setItem(key, value);
  }

  async getItem(key: string) {
    const unstored = this.unstored.get(key);
    if (unstored !== undefined) return unstored;
    if (isRefreshTokenKey(key) && (await this.hasKeyStore())) {
      const value = await this.bridge()!.invoke(DESKTOP_COMMANDS.secureStoreGet, { key });
      return typeof value === 'string' ? value : null;
    }
    return this.local.getItem(key);
  }

  async removeItem(key: string) {
    this.unstored.delete(key);
    if (isRefreshTokenKey(key) && (await this.hasKeyStore())) {
      await this.bridge()!.invoke(DESKTOP_COMMANDS.secureStoreRemove, { key });
      this.held.delete(key);
    }
    await this.local.removeItem(key);
  }

  async clear() {
    this.unstored.clear();
    if (await this.hasKeyStore()) for (const key of [...this.held]) await this.removeItem(key);
    await this.local.clear();
  }
}
