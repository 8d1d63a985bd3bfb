// The front-end's settings file. Opened at every use with empty defaults and
// automatic saving; a failed open or read answers the key's default, a failed
// write is dropped without a message.
import { Store } from '../native/store';

export const SETTINGS_FILE = 'session-defaults.json';

export type ThemeMode = 'system' | 'light' | 'dark';

const open = () => Store.load(SETTINGS_FILE, { defaults: {}, autoSave: true });

async function readRaw(key: string): Promise<unknown> {
  try {
    const store = await open();
    return await store.get(key);
  } catch {
    return undefined;
  }
}

export async function writeSetting(key: string, value: unknown): Promise<void> {
  try {
    const store = await open();
    await store.set(key, value);
  } catch {
    // Dropped: settings are a convenience, never a reason to stop the user.
  }
}

const isThemeMode = (v: unknown): v is ThemeMode => v === 'system' || v === 'light' || v === 'dark';

export async function readThemeMode(): Promise<ThemeMode> {
  const v = await readRaw('themeMode');
  return isThemeMode(v) ? v : 'system';
}

// Any non-empty string counts as a language code; null when none is stored.
export async function readLastLanguage(): Promise<string | null> {
  const v = await readRaw('lastLanguage');
  return typeof v === 'string' && v !== '' ? v : null;
}

export async function readLastTutorName(): Promise<string> {
  const v = await readRaw('lastTutorName');
  return typeof v === 'string' ? v : '';
}

export interface PrimingFlags {
  permissionsPrimed: boolean;
  primingAwaitingScreenGrant: boolean;
}

// Only the JSON value true counts. A failed read of either flag counts as not
// primed, so the priming shows again at the next start.
export async function readPrimingFlags(): Promise<PrimingFlags> {
  try {
    const store = await open();
    const [primed, awaiting] = await Promise.all([
      store.get('permissionsPrimed'),
      store.get('primingAwaitingScreenGrant'),
    ]);
    return { permissionsPrimed: primed === true, primingAwaitingScreenGrant: awaiting === true };
  } catch {
    return { permissionsPrimed: false, primingAwaitingScreenGrant: false };
  }
}

// The ribbon's keys are read raw: their meaning belongs to the ribbon mode.
export type RibbonKey = 'ribbonMode' | 'ribbonEdge' | 'ribbonX' | 'ribbonY';
export const readRibbonSetting = (key: RibbonKey) => readRaw(key);
// Sets the keys in order; unlike other settings, a failure is passed on, so
// the ribbon can write its placement again.
export async function writeRibbonSettings(entries: ReadonlyArray<[RibbonKey, unknown]>): Promise<void> {
  const store = await open();
  for (const [key, value] of entries) await store.set(key, value);
}

export const writeThemeMode = (mode: ThemeMode) => writeSetting('themeMode', mode);
export const writeLastLanguage = (code: string) => writeSetting('lastLanguage', code);
// Only a non-empty trimmed name is stored; clearing the field is never stored.
export async function writeLastTutorName(name: string): Promise<void> {
  const trimmed = name.trim();
  if (trimmed !== '') await writeSetting('lastTutorName', trimmed);
}
export const writePermissionsPrimed = (v: boolean) => writeSetting('permissionsPrimed', v);
export const writePrimingAwaitingScreenGrant = (v: boolean) => writeSetting('primingAwaitingScreenGrant', v);
