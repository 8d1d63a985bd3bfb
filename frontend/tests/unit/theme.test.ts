import { beforeEach, describe, expect, it } from 'vitest';
import { Theme } from '../../src/state/theme';
import { installFake, settle, type FakeBridge } from './fakeBridge';

let fake: FakeBridge;
let root: HTMLElement;
beforeEach(() => {
  fake = installFake();
  root = document.createElement('html');
});

const classes = () => [...root.classList].sort();

describe('theme', () => {
  it.each([
    [undefined, 'system', []],
    ['system', 'system', []],
    ['light', 'light', ['light']],
    ['dark', 'dark', ['dark']],
    ['DARK', 'system', []],
  ])('stored %j starts as %s with classes %j', async (stored, mode, expected) => {
    if (stored !== undefined) fake.store.set('themeMode', stored);
    const t = new Theme(root);
    await t.start();
    expect(t.mode.value).toBe(mode);
    expect(classes()).toEqual(expected);
  });

  it('applies a pick at once, stores it, and leaves no class of the previous mode', async () => {
    const t = new Theme(root);
    await t.start();
    t.setTheme('dark');
    expect(classes()).toEqual(['dark']);
    t.setTheme('light');
    expect(classes()).toEqual(['light']);
    t.setTheme('system');
    expect(classes()).toEqual([]);
    await settle();
    expect(fake.store.get('themeMode')).toBe('system');
  });

  it('still applies a pick when it cannot be stored', async () => {
    fake.fail('plugin:store|set', 'read-only');
    const t = new Theme(root);
    t.setTheme('dark');
    await settle();
    expect(classes()).toEqual(['dark']);
  });
});
