// The settings-store plug-in: a file of keys with JSON values, opened by path.
import { invoke } from '../ipc';

export interface StoreOptions {
  defaults: Record<string, unknown>;
  autoSave: boolean;
}

export class Store {
  private constructor(readonly rid: number) {}

  static async load(path: string, options: StoreOptions): Promise<Store> {
    const rid = await invoke<number>('plugin:store|load', { path, options });
    return new Store(rid);
  }

  // The stored value, or undefined when the key is absent.
  async get(key: string): Promise<unknown> {
    const [value, exists] = await invoke<[unknown, boolean]>('plugin:store|get', { rid: this.rid, key });
    return exists ? value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await invoke('plugin:store|set', { rid: this.rid, key, value });
  }
}
