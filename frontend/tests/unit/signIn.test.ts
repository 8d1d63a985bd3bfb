import { beforeEach, describe, expect, it } from 'vitest';
import { asAuthUser, initials, SignInState } from '../../src/state/signIn';
import { installFake, settle, type FakeBridge } from './fakeBridge';

const ada = { id: 'u1', name: 'Ada Lovelace', email: 'ada@example.com', image: null };

let fake: FakeBridge;
beforeEach(() => {
  fake = installFake();
});

function snapshot(s: SignInState) {
  return {
    authenticated: s.authenticated.value,
    user: s.user.value,
    loading: s.loading.value,
    signingIn: s.signingIn.value,
  };
}

describe('start of the sign-in state', () => {
  it.each([
    ['signed in', () => ({ authenticated: true, user: ada }), true, ada],
    ['signed out', () => ({ authenticated: false, user: null }), false, null],
    [
      'a failed check',
      () => {
        throw 'credentials unreadable';
      },
      false,
      null,
    ],
    ['a user record without an email', () => ({ authenticated: true, user: { id: 'x' } }), true, null],
  ])('%s', async (_, answer, authenticated, user) => {
    fake.answer('check_auth_status', answer);
    const s = new SignInState();
    expect(s.loading.value).toBe(true);
    await s.start();
    expect(snapshot(s)).toEqual({ authenticated, user, loading: false, signingIn: false });
    expect(fake.callsOf('check_auth_status')).toHaveLength(1);
  });
});

describe('signing in and out', () => {
  async function signedOut() {
    fake.answer('check_auth_status', () => ({ authenticated: false, user: null }));
    const s = new SignInState();
    await s.start();
    return s;
  }

  it('waits for the browser until auth-success, and ignores a second press meanwhile', async () => {
    const s = await signedOut();
    fake.hold('start_auth');
    void s.signIn();
    void s.signIn();
    expect(s.signingIn.value).toBe(true);
    expect(fake.callsOf('start_auth')).toHaveLength(1);
    fake.held('start_auth')[0].resolve(null);
    await settle();
    expect(s.signingIn.value).toBe(true);
    fake.emit('auth-success', ada);
    expect(snapshot(s)).toEqual({ authenticated: true, user: ada, loading: false, signingIn: false });
  });

  it.each([
    ['start_auth fails', (f: FakeBridge) => f.fail('start_auth', 'no browser'), () => {}],
    [
      'auth-error arrives',
      (f: FakeBridge) => f.answer('start_auth', () => null),
      (f: FakeBridge) => f.emit('auth-error', 'state mismatch'),
    ],
  ])('is possible again after %s, still signed out', async (_, script, after) => {
    const s = await signedOut();
    script(fake);
    await s.signIn();
    after(fake);
    expect(snapshot(s)).toEqual({ authenticated: false, user: null, loading: false, signingIn: false });
    await s.signIn();
    expect(fake.callsOf('start_auth')).toHaveLength(2);
  });

  it('replaces the user on a later auth-success', async () => {
    const s = await signedOut();
    fake.emit('auth-success', ada);
    fake.emit('auth-success', { ...ada, id: 'u2', name: 'Grace' });
    expect(s.user.value?.id).toBe('u2');
  });

  it.each([
    ['succeeds', null, false],
    ['fails', 'could not remove credentials', true],
  ])('sign-out that %s', async (_, failure, staysSignedIn) => {
    fake.answer('check_auth_status', () => ({ authenticated: true, user: ada }));
    if (failure) fake.fail('sign_out', failure);
    else fake.answer('sign_out', () => null);
    const s = new SignInState();
    await s.start();
    await s.signOut();
    expect(s.authenticated.value).toBe(staysSignedIn);
    expect(s.user.value).toEqual(staysSignedIn ? ada : null);
  });

  it('stops listening when stopped', async () => {
    const s = await signedOut();
    expect(fake.listenerCount('auth-success')).toBe(1);
    await s.stop();
    expect(fake.listenerCount('auth-success') + fake.listenerCount('auth-error')).toBe(0);
  });
});

describe('user records and initials', () => {
  it.each([
    ['Ada', 'A'],
    ['ada byron lovelace', 'AB'],
    ['  grace   hopper ', 'GH'],
    ['', '?'],
    ['   ', '?'],
    [null, '?'],
    ['élodie ørsted', 'ÉØ'],
    ['😀 smile', '😀S'],
  ])('%j gives %s', (name, expected) => {
    expect(initials(name)).toBe(expected);
  });

  it.each([
    [{ id: 'a', email: 'e', name: 3, image: 'i' }, { id: 'a', email: 'e', name: null, image: 'i' }],
    [{ id: 'a' }, null],
    ['a', null],
    [null, null],
  ])('%j reads as %j', (input, expected) => {
    expect(asAuthUser(input)).toEqual(expected);
  });
});
