// The root view: picks what the window shows.
import type { AppState } from '../state/app';
import { BottomBar } from './BottomBar';
import { PrimingFlow } from './Priming';
import { LoadingScreen, PhaseScreen, SignInScreen } from './screens';

// Places that other parts of the page fill; empty until they exist.
const UpdatePill = () => <div class="update-pill-slot" />;
const BalanceStatus = () => <div class="balance-status-slot" />;
const Pill = () => <div class="pill-slot" />;

export function App({ app }: { app: AppState }) {
  const screen = app.screen.value;
  switch (screen) {
    case 'pill':
      return <Pill />;
    case 'loading':
      return (
        <div class="page">
          <LoadingScreen />
          <UpdatePill />
        </div>
      );
    case 'signIn':
      return (
        <div class="page">
          <SignInScreen signIn={app.signIn} />
          <UpdatePill />
        </div>
      );
    case 'priming':
      return (
        <div class="page">
          <PrimingFlow app={app} />
        </div>
      );
    case 'main': {
      const phase = app.phase.value;
      const collapsed = phase === 'recording' && app.recording.barCollapsed.value;
      return (
        <div class={`page phase-${phase}${collapsed ? ' bar-collapsed' : ''}`}>
          {phase === 'setup' && <BalanceStatus />}
          <main class="content">
            <PhaseScreen app={app} phase={phase} />
          </main>
          {(phase === 'setup' || phase === 'recording') && <BottomBar theme={app.theme} signIn={app.signIn} />}
          <UpdatePill />
        </div>
      );
    }
  }
}
