// The root view: picks what the window shows.
import { useLayoutEffect } from 'preact/hooks';
import type { AppState } from '../app/root';
import type { ScreenPhase } from '../session/session';
import { BalanceStatusButton } from './Balance';
import { BillingDialog } from './BillingDialog';
import { BottomBar } from './BottomBar';
import { PrimingFlow } from './Priming';
import { LoadingScreen, PhasePanels, SignInScreen } from './screens';
import { Pill } from './Pill';
import { useRestingWindowHeight } from './SaveScreens';
import { UpdatePill as PillView } from './UpdatePill';

// A restart is offered only where it cannot lose a recording or a session
// that is not saved yet.
const RESTART_SAFE_PHASES: ReadonlySet<ScreenPhase> = new Set(['setup', 'done']);

function UpdatePill({ app, phase }: { app: AppState; phase: ScreenPhase | null }) {
  const u = app.updater;
  return (
    <PillView
      state={u.state.value}
      recordingShown={phase === 'recording'}
      restartAllowed={phase === null || RESTART_SAFE_PHASES.has(phase)}
      restartNow={() => void u.restartNow()}
      tryAgain={() => void u.tryAgain()}
    />
  );
}

// Ribbon mode swaps the window's content; it is confirmed once the new form
// has been laid out (the frame after this render).
function useContentReady(app: AppState) {
  const { generation } = app.ribbon.rendered.value;
  useLayoutEffect(() => {
    if (generation === null) return;
    const frame = requestAnimationFrame(() => app.ribbon.contentReady(generation));
    return () => cancelAnimationFrame(frame);
  }, [app, generation]);
}

export function App({ app }: { app: AppState }) {
  useContentReady(app);
  const screen = app.screen.value;
  useRestingWindowHeight(app, screen === 'main' ? app.phase.value : null);
  switch (screen) {
    case 'pill':
      return <Pill app={app} />;
    case 'loading':
      return (
        <div class="page">
          <LoadingScreen />
          <UpdatePill app={app} phase={null} />
        </div>
      );
    case 'signIn':
      return (
        <div class="page">
          <SignInScreen signIn={app.signIn} />
          <UpdatePill app={app} phase={null} />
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
          {phase === 'setup' && <BalanceStatusButton billing={app.billing} />}
          <main class="content">
            <PhasePanels app={app} phase={phase} />
          </main>
          {(phase === 'setup' || phase === 'recording') && <BottomBar theme={app.theme} signIn={app.signIn} />}
          <UpdatePill app={app} phase={phase} />
          <BillingDialog billing={app.billing} />
        </div>
      );
    }
  }
}
