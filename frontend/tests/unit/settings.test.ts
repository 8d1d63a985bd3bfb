import { beforeEach, describe, expect, it } from 'vitest';
import {
  readLastLanguage,
  readLastTutorName,
  readPrimingFlags,
  readThemeMode,
  SETTINGS_FILE,
  writeLastTutorName,
  writeThemeMode,
} from '../../src/state/settings';
import { installFake, type FakeBridge } from './fakeBridge';

let fake: FakeBridge;
beforeEach(() => {
  fake = installFake();
});

describe('reads fall back to the key defaults', () => {
  const cases: Array<[string, () => Promise<unknown>, string, unknown, unknown]> = [
    ['themeMode', readThemeMode, 'themeMode', 'dark', 'dark'],
    ['themeMode light', readThemeMode, 'themeMode', 'light', 'light'],
    ['themeMode unknown', readThemeMode, 'themeMode', 'sepia', 'system'],
    ['themeMode not text', readThemeMode, 'themeMode', 1, 'system'],
    ['lastLanguage', readLastLanguage, 'lastLanguage', 'xx-unlisted', 'xx-unlisted'],
    ['lastLanguage empty', readLastLanguage, 'lastLanguage', '', null],
    ['lastLanguage not text', readLastLanguage, 'lastLanguage', ['sv'], null],
    ['lastTutorName', readLastTutorName, 'lastTutorName', 'Yuki', 'Yuki'],
    ['lastTutorName not text', readLastTutorName, 'lastTutorName', 7, ''],
  ];

  it.each(cases)('%s', async (_, read, key, stored, expected) => {
    fake.store.set(key, stored);
    expect(await read()).toEqual(expected);
  });

  it('with no settings file at all', async () => {
    expect(await readThemeMode()).toBe('system');
    expect(await readLastLanguage()).toBeNull();
    expect(await readLastTutorName()).toBe('');
    expect(await readPrimingFlags()).toEqual({ permissionsPrimed: false, primingAwaitingScreenGrant: false });
  });

  it.each(['plugin:store|load', 'plugin:store|get'])('when %s fails', async (command) => {
    fake.store.set('themeMode', 'dark');
    fake.store.set('lastLanguage', 'sv');
    fake.store.set('permissionsPrimed', true);
    fake.fail(command, 'store unavailable');
    expect(await readThemeMode()).toBe('system');
    expect(await readLastLanguage()).toBeNull();
    expect(await readPrimingFlags()).toEqual({ permissionsPrimed: false, primingAwaitingScreenGrant: false });
  });

  it.each([
    [true, true, { permissionsPrimed: true, primingAwaitingScreenGrant: true }],
    ['true', 1, { permissionsPrimed: false, primingAwaitingScreenGrant: false }],
    [true, false, { permissionsPrimed: true, primingAwaitingScreenGrant: false }],
  ])('priming flags %j, %j: only true counts', async (primed, awaiting, expected) => {
    fake.store.set('permissionsPrimed', primed);
    fake.store.set('primingAwaitingScreenGrant', awaiting);
    expect(await readPrimingFlags()).toEqual(expected);
  });

  it('opens the settings file with empty defaults and automatic saving', async () => {
    await readThemeMode();
    expect(fake.callsOf('plugin:store|load')[0].args).toEqual({
      path: SETTINGS_FILE,
      options: { defaults: {}, autoSave: true },
    });
    expect(SETTINGS_FILE).toBe('session-defaults.json');
  });
});

describe('writes', () => {
  it.each([
    ['  Maria  ', 'Maria'],
    ['   ', 'kept'],
    ['', 'kept'],
  ])('tutor name %j leaves %j stored', async (name, expected) => {
    fake.store.set('lastTutorName', 'kept');
    await writeLastTutorName(name);
    expect(fake.store.get('lastTutorName')).toBe(expected);
  });

  it.each(['plugin:store|load', 'plugin:store|set'])('are dropped without an error when %s fails', async (command) => {
    fake.fail(command, 'disk full');
    await expect(writeThemeMode('dark')).resolves.toBeUndefined();
    expect(fake.store.has('themeMode')).toBe(false);
  });
});
