import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AppState } from '../../src/app/root';
import { App } from '../../src/ui/App';
import { installFake, settle, type FakeBridge } from './fakeBridge';
import { fakeWindow, lines, monitor } from './ribbonWindow';

let fake: FakeBridge;
let container: HTMLElement;
let apps: AppState[];

beforeEach(() => {
  fake = fakeWindow(installFake());
  container = document.createElement('div');
  document.body.appendChild(container);
  apps = [];
});
afterEach(() => {
  render(null, container);
  container.remove();
  for (const a of apps) a.ribbon.dispose();
});

const frame = () => new Promise((r) => requestAnimationFrame(() => r(null)));

// Lets answers, renders and animation frames run until `done` holds.
async function until(done: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !done(); i++) {
    await act(async () => {
      await settle(50);
      await frame();
      if (!done()) await new Promise((r) => setTimeout(r, 5));
    });
  }
  expect(done()).toBe(true);
}

async function mount() {
  const app = new AppState();
  apps.push(app);
  await act(async () => {
    render(<App app={app} />, container);
    app.ribbon.start();
    await settle();
  });
  return app;
}

const pillShown = () => container.querySelector<HTMLButtonElement>('.ribbon-pill');
const full = () => !pillShown() && !document.documentElement.classList.contains('pill-form');

async function startRecording(app: AppState) {
  await act(async () => {
    app.recording.session.registerStreamStart('tab');
    await settle(50);
  });
}

async function minimise(app: AppState) {
  await act(async () => fake.emit('minimize-intercepted', null));
  await until(() => !!pillShown() && app.ribbon.form.desired.peek() === 'pill');
  await until(() => !!lines(fake).at(-1)?.endsWith('alpha_show after'));
}

function pointer(type: string, x: number, y: number, screen = { x: 1400 + x, y: 300 + y }) {
  const el = pillShown()!;
  act(() => {
    el.dispatchEvent(
      new PointerEvent(type, { bubbles: true, pointerId: 1, isPrimary: true, button: 0, clientX: x, clientY: y, screenX: screen.x, screenY: screen.y }),
    );
  });
}

const exited = () => lines(fake).includes('set_frame_animated {"x":200,"y":150,"width":400,"height":440,"animate":false}');

describe('ribbon mode in the page', () => {
  it('turns a minimise during a recording into the pill, and a click back into the full window', async () => {
    const app = await mount();
    expect(fake.listenerCount('minimize-intercepted')).toBe(0);
    await startRecording(app);
    expect(fake.callsOf('set_minimize_interception').map((c) => c.args.enabled)).toEqual([true]);

    const from = fake.calls.length;
    await minimise(app);
    const traces = fake.callsOf('write_ribbon_entry_trace');
    expect(new Set(traces.map((c) => c.args.sequence)).size).toBe(1);
    expect(traces[0].args).toMatchObject({ operation: 'entry', phase: 'begin', replace: true });
    expect(lines(fake, from)).toContain('set_frame_animated {"x":1404,"y":300,"width":36,"height":76,"animate":false}');
    expect(document.documentElement.classList.contains('pill-form')).toBe(true);
    expect(pillShown()!.getAttribute('aria-label')).toBe('Recording — open recorder');

    // Moved 3 pixels: still a click.
    pointer('pointerdown', 10, 10);
    pointer('pointermove', 13, 10);
    pointer('pointerup', 13, 10);
    await until(() => full() && exited());
    expect(fake.callsOf('start_pill_drag')).toEqual([]);
    // Back in the full window the minimise button turns into the pill again.
    await until(() => fake.callsOf('set_minimize_interception').at(-1)?.args.enabled === true);
  });

  it('takes a press and release for a click when the pill moved under the still pointer', async () => {
    const app = await mount();
    await startRecording(app);
    await minimise(app);
    // The pointer has just come over the pill, which widens 14 points to the
    // left under it: the page moves, the pointer on the screen does not.
    const at = { x: 1414, y: 310 };
    pointer('pointerdown', 10, 10, at);
    pointer('pointermove', 24, 10, at);
    pointer('pointerup', 24, 10, at);
    await until(() => full() && exited());
    expect(fake.callsOf('start_pill_drag')).toEqual([]);
  });

  it('asks for the full window again on a click after leaving the pill failed and the window could not be put back', async () => {
    const app = await mount();
    await startRecording(app);
    await minimise(app);
    fake.fail('set_window_alpha', 'the window is gone');
    pointer('pointerdown', 10, 10);
    pointer('pointerup', 10, 10);
    await until(() => app.ribbon.form.desired.peek() === 'full' && fake.callsOf('set_window_alpha').length >= 4);
    await act(async () => settle(50));
    expect(pillShown()).not.toBeNull();

    fake.answer('set_window_alpha', () => null);
    pointer('pointerdown', 10, 10);
    pointer('pointerup', 10, 10);
    await until(full);
  });

  it('switches the interception on only once its listener is registered', async () => {
    // The native side registers a listener with a round trip of its own.
    let register = () => {};
    const listen = fake.listen.bind(fake);
    fake.listen = (event, handler) =>
      event === 'minimize-intercepted' ? new Promise((r) => (register = () => r(listen(event, handler)))) : listen(event, handler);
    const app = await mount();
    await startRecording(app);
    expect(fake.callsOf('set_minimize_interception')).toEqual([]);
    await act(async () => {
      register();
      await settle(50);
    });
    expect(fake.callsOf('set_minimize_interception').map((c) => c.args.enabled)).toEqual([true]);
    await minimise(app);
  });

  it('drags on a press that moves 5 pixels, docks by the threshold, and keeps the placement for the next start', async () => {
    const app = await mount();
    await startRecording(app);
    await minimise(app);
    fake.hold('start_pill_drag');

    pointer('pointerdown', 10, 10, { x: 1414, y: 310 });
    pointer('pointermove', 15, 10, { x: 1419, y: 310 });
    await until(() => fake.held('start_pill_drag').length === 1);
    expect(fake.held('start_pill_drag')[0].args).toEqual({ grabX: 1414, grabY: 310 });
    let from = fake.calls.length;
    // Dropped 20 points from the left edge: docked left.
    await act(async () => fake.held('start_pill_drag')[0].resolve({ x: 20, y: 500 }));
    await until(() => lines(fake, from).includes('set_frame_animated {"x":0,"y":500,"width":36,"height":76,"animate":true,"durationMs":200}'));
    expect(lines(fake, from)).toContain('set_pill_backplate {"enabled":true,"edge":"left"}');
    await until(() => fake.store.get('ribbonEdge') === 'left');
    expect(Object.fromEntries(fake.store)).toMatchObject({ ribbonMode: 'docked', ribbonEdge: 'left', ribbonY: 500 });

    // Dropped 30 points from the left edge: floating, and put back exactly
    // where the drop left it.
    pointer('pointerdown', 10, 10);
    pointer('pointermove', 10, 16);
    await until(() => fake.held('start_pill_drag').length === 2);
    from = fake.calls.length;
    await act(async () => fake.held('start_pill_drag')[1].resolve({ x: 30, y: 400 }));
    await until(() => fake.store.get('ribbonMode') === 'floating');
    expect(Object.fromEntries(fake.store)).toMatchObject({ ribbonX: 30, ribbonY: 400 });
    expect(lines(fake, from)).toContain('set_frame_animated {"x":30,"y":400,"width":36,"height":76,"animate":true,"durationMs":200}');

    // The next start reads it.
    const next = await mount();
    await until(() => next.ribbon.placement.peek().mode === 'floating');
    expect(next.ribbon.placement.peek()).toEqual({ mode: 'floating', x: 30, y: 400 });
  });

  it('keeps positions, work areas and drop points in one space when the primary screen is not at the root origin', async () => {
    // At scale 2: a 1280x800-point screen on the left of the primary one,
    // which starts 1280 points right of the root's origin.
    const primary = monitor(2560, 0, 2880, 1800, 2);
    const left = monitor(0, 0, 2560, 1600, 2);
    fake.answer('plugin:window|scale_factor', () => 2);
    fake.answer('plugin:window|primary_monitor', () => primary);
    fake.answer('plugin:window|current_monitor', () => primary);
    fake.answer('plugin:window|available_monitors', () => [primary, left]);
    fake.answer('plugin:window|outer_position', () => ({ x: 2560 + 400, y: 300 }));
    const app = await mount();
    await startRecording(app);
    await minimise(app);
    expect(lines(fake)).toContain('set_frame_animated {"x":1404,"y":300,"width":36,"height":76,"animate":false}');

    // Dropped 10 points inside the left screen's left edge (the drag answers
    // physical pixels from the primary screen's top-left).
    fake.answer('plugin:window|current_monitor', () => left);
    fake.answer('start_pill_drag', () => ({ x: (-1280 + 10) * 2, y: 400 }));
    const from = fake.calls.length;
    // The press's screen position counts toolkit pixels from the root's
    // top-left: 10 points into the pill at 1404, 1280 points right of the root.
    pointer('pointerdown', 10, 10, { x: 1280 + 1414, y: 310 });
    pointer('pointermove', 20, 10);
    await until(() => lines(fake, from).some((l) => l.startsWith('set_frame_animated')));
    expect(fake.callsOf('start_pill_drag').map((c) => c.args)).toEqual([{ grabX: 1414, grabY: 310 }]);
    expect(app.ribbon.workArea.peek()).toEqual({ x: -1280, y: 0, width: 1280, height: 800 });
    expect(lines(fake, from)).toContain('set_frame_animated {"x":-1280,"y":200,"width":36,"height":76,"animate":true,"durationMs":200}');

    pointer('pointerdown', 10, 10);
    pointer('pointerup', 10, 10);
    await until(() => full() && exited());
  });

  it('puts the pill back on its placement when a drag is cancelled natively', async () => {
    const app = await mount();
    await startRecording(app);
    await minimise(app);
    fake.fail('start_pill_drag', 'pill drag operation was cancelled');
    const from = fake.calls.length;
    pointer('pointerdown', 10, 10);
    pointer('pointermove', 20, 10);
    await until(() => lines(fake, from).some((l) => l.startsWith('set_frame_animated {"x":1404,"y":300')));
    expect(app.ribbon.dragging.peek()).toBe(false);
    expect(app.ribbon.isGestureActive()).toBe(false);
    expect(fake.store.has('ribbonMode')).toBe(false);
  });

  it('cancels the native drag whenever its session ends without a drop', async () => {
    const cases: Array<[string, (app: AppState) => void]> = [
      ['the stop begins', (app) => app.recording.session.beginStop()],
      ['the recording ends', (app) => app.recording.session.reset()],
      ['the page goes away', (app) => app.ribbon.dispose()],
    ];
    for (const [what, end] of cases) {
      fake = fakeWindow(installFake());
      const app = await mount();
      await startRecording(app);
      await minimise(app);
      fake.hold('start_pill_drag');
      pointer('pointerdown', 10, 10);
      pointer('pointermove', 20, 10);
      await until(() => fake.held('start_pill_drag').length === 1);
      expect(fake.callsOf('cancel_pill_drag'), what).toEqual([]);
      await act(async () => {
        end(app);
        await settle(50);
      });
      expect(fake.callsOf('cancel_pill_drag').length, what).toBe(1);
      expect(app.ribbon.dragging.peek(), what).toBe(false);
      expect(app.ribbon.isGestureActive(), what).toBe(false);
      // The native drag answers its cancellation; nothing more follows from it.
      const from = fake.calls.length;
      await act(async () => fake.held('start_pill_drag')[0].reject('pill drag cancelled'));
      await act(async () => settle(50));
      expect(lines(fake, from).filter((l) => l.startsWith('start_pill_drag') || l.startsWith('cancel_pill_drag')), what)
        .toEqual([]);
    }
  });

  it('restores on focus, but not while the pill is pressed', async () => {
    const app = await mount();
    await startRecording(app);
    await minimise(app);

    pointer('pointerdown', 10, 10);
    await act(async () => fake.emit('window-focus-changed', true));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
      await settle();
    });
    expect(app.ribbon.form.desired.peek()).toBe('pill');
    pointer('pointerup', 10, 10);
    await until(() => full() && exited());
    expect(app.ribbon.form.cause.peek()).toBe('click');

    await minimise(app);
    const from = fake.calls.length;
    await act(async () => fake.emit('window-focus-changed', true));
    await until(() => full() && lines(fake, from).includes('win set_focus'));
    // A focus restore shows the window at once.
    expect(lines(fake, from).filter((l) => l.startsWith('set_window_alpha'))).toEqual([
      'set_window_alpha {"target":0,"durationMs":140}',
      'set_window_alpha {"target":1,"durationMs":0}',
    ]);

    await minimise(app);
    await act(async () => fake.emit('dock-reopen', null));
    await until(full);
  });

  it('widens on hover and shows the time, narrows after the pointer left, and opens on Return', async () => {
    const app = await mount();
    await startRecording(app);
    await act(async () => {
      app.recording.elapsedSeconds.value = 3600;
    });
    await minimise(app);
    let from = fake.calls.length;
    await act(async () => fake.emit('ribbon-hover', { hovered: true }));
    await until(() => lines(fake, from).includes('set_frame_animated {"x":1390,"y":300,"width":50,"height":76,"animate":true,"durationMs":200}'));
    expect(pillShown()!.classList.contains('ribbon-pill--hovered')).toBe(true);
    expect(pillShown()!.querySelector('.ribbon-pill__time')!.textContent).toBe('1:00:00');

    from = fake.calls.length;
    await act(async () => fake.emit('ribbon-hover', { hovered: false }));
    expect(app.ribbon.hovered.peek()).toBe(true);
    await until(() => lines(fake, from).includes('set_frame_animated {"x":1404,"y":300,"width":36,"height":76,"animate":true,"durationMs":200}'));

    // Return where the keyboard focus is: on the pill.
    act(() => {
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await until(() => full() && exited());
    expect(app.ribbon.form.cause.peek()).toBe('click');
  });

  it('keeps the full window when the pill cannot be entered, and a later minimise tries again', async () => {
    const app = await mount();
    await startRecording(app);
    fake.answer('set_pill_backplate', (a) => {
      if (a.enabled) throw 'backplate unavailable';
      return null;
    });
    await act(async () => fake.emit('minimize-intercepted', null));
    await until(() => app.ribbon.form.desired.peek() === 'full' && fake.callsOf('plugin:window|set_decorations').length === 2);
    expect(full()).toBe(true);
    await until(() => fake.callsOf('set_minimize_interception').at(-1)?.args.enabled === true);

    fake.answer('set_pill_backplate', () => null);
    await minimise(app);
    expect(app.ribbon.form.reassertEpoch.peek()).toBe(2);
  });

  it('leaves the pill when the recording ends and stops intercepting the minimise button', async () => {
    const app = await mount();
    await startRecording(app);
    await minimise(app);
    await act(async () => {
      app.recording.session.reset();
      await settle(50);
    });
    await until(() => full() && exited());
    await until(() => fake.callsOf('set_minimize_interception').at(-1)?.args.enabled === false);
    expect(fake.listenerCount('minimize-intercepted')).toBe(0);
    await act(async () => fake.emit('minimize-intercepted', null));
    expect(app.ribbon.form.desired.peek()).toBe('full');
  });
});

describe('capture stall', () => {
  it('is stale once a watched level count stops for 2 s, and fresh again when it moves', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'performance'] });
    try {
      const app = new AppState();
      const stop = app.stall.follow(app.recording);
      app.recording.session.registerStreamStart('tab');
      const meters = app.recording.meters;
      const tick = () => {
        meters.systemMessages++;
        vi.advanceTimersByTime(500);
      };
      for (let i = 0; i < 8; i++) tick();
      expect(app.stall.stalled.peek()).toBe(false);
      vi.advanceTimersByTime(1500);
      expect(app.stall.stalled.peek()).toBe(false);
      vi.advanceTimersByTime(500);
      expect(app.stall.stalled.peek()).toBe(true);
      tick();
      expect(app.stall.stalled.peek()).toBe(false);
      // The microphone counts once it takes part: its silence is a stall too.
      app.recording.session.registerStreamStart('mic');
      for (let i = 0; i < 4; i++) tick();
      expect(app.stall.stalled.peek()).toBe(false);
      for (let i = 0; i < 2; i++) tick();
      expect(app.stall.stalled.peek()).toBe(true);
      stop();
      expect(app.stall.stalled.peek()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
