// The page's sign-in state, kept in step with the native side's credentials.
import { batch, signal } from '@preact/signals';
import { invoke, listen } from '../ipc';

export interface AuthUser {
  id: string;
  name: string | null;
  email: string;
  image: string | null;
}

const optText = (v: unknown): string | null => (typeof v === 'string' ? v : null);

// A user record from the native side, or null when it is not one.
export function asAuthUser(v: unknown): AuthUser | null {
  if (typeof v !== 'object' || v === null) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.id !== 'string' || typeof r.email !== 'string') return null;
  return { id: r.id, name: optText(r.name), email: r.email, image: optText(r.image) };
}

// The first letters of the first two words of the name, upper-cased; "?"
// without a name.
export function initials(name: string | null | undefined): string {
  const words = (name ?? '').split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return '?';
  return words
    .slice(0, 2)
    .map((w) => Array.from(w)[0].toUpperCase())
    .join('');
}

export class SignInState {
  readonly authenticated = signal(false);
  readonly user = signal<AuthUser | null>(null);
  readonly loading = signal(true);
  readonly signingIn = signal(false);
  private unlisteners: Array<() => Promise<void>> = [];

  // Listens for the sign-in outcome events and asks once for the stored status.
  async start(): Promise<void> {
    await this.listenTo('auth-success', (payload) => {
      batch(() => {
        this.authenticated.value = true;
        this.user.value = asAuthUser(payload);
        this.loading.value = false;
        this.signingIn.value = false;
      });
    });
    await this.listenTo('auth-error', () => {
      // The message is not shown; the button can be pressed again.
      this.signingIn.value = false;
    });
    try {
      const status = await invoke('check_auth_status');
      const authenticated = status?.authenticated === true;
      batch(() => {
        this.authenticated.value = authenticated;
        this.user.value = authenticated ? asAuthUser(status.user) : null;
      });
    } catch {
      this.setSignedOut();
    } finally {
      this.loading.value = false;
    }
  }

  private async listenTo(event: string, handler: (payload: unknown) => void): Promise<void> {
    try {
      this.unlisteners.push(await listen(event, handler));
    } catch {
      // Without the event the state still follows check_auth_status.
    }
  }

  async stop(): Promise<void> {
    const u = this.unlisteners;
    this.unlisteners = [];
    await Promise.all(u.map((f) => f()));
  }

  signIn = async (): Promise<void> => {
    if (this.signingIn.value) return;
    this.signingIn.value = true;
    try {
      await invoke('start_auth');
    } catch {
      this.signingIn.value = false;
    }
  };

  // A failed sign-out leaves the page signed in.
  signOut = async (): Promise<void> => {
    try {
      await invoke('sign_out');
    } catch {
      return;
    }
    this.setSignedOut();
  };

  private setSignedOut(): void {
    batch(() => {
      this.authenticated.value = false;
      this.user.value = null;
    });
  }
}
