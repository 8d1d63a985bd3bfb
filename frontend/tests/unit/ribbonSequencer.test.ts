import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_PLACEMENT, DEFAULT_WORK_AREA } from '../../src/ribbon/geometry';
import { RibbonSequencer, type Form, type RibbonTarget } from '../../src/ribbon/sequencer';
import { nativeWindowOps } from '../../src/ribbon/windowOps';
import { installFake, settle, type FakeBridge } from './fakeBridge';
import { fakeWindow, lines } from './ribbonWindow';

const full: RibbonTarget = {
  form: 'full',
  hovered: false,
  placement: DEFAULT_PLACEMENT,
  workArea: DEFAULT_WORK_AREA,
  animate: true,
  fastRestore: false,
  reassertEpoch: 0,
};
const pill: RibbonTarget = { ...full, form: 'pill', reassertEpoch: 1 };

let fake: FakeBridge;
let applied: Form[];
let failures: number;
let ready: 'at once' | 'never';

function makeSequencer() {
  const seq: RibbonSequencer = new RibbonSequencer(nativeWindowOps(), {
    applied: (f) => applied.push(f),
    swapContent: (_form, generation) => {
      if (ready === 'at once') queueMicrotask(() => seq.contentReady(generation));
    },
    entryFailed: () => failures++,
  });
  return seq;
}

beforeEach(() => {
  fake = fakeWindow(installFake());
  applied = [];
  failures = 0;
  ready = 'at once';
});
afterEach(() => vi.useRealTimers());

const traced = (s: number, op: string, ...inner: string[]) => [`trace ${s} ${op} before`, ...inner, `trace ${s} ${op} after`];

describe('ribbon sequencer', () => {
  it('enters the pill, moves it, and leaves it with the exact commands', async () => {
    const seq = makeSequencer();
    seq.request(full);
    await settle(200);
    expect(fake.calls).toEqual([]);
    expect(applied).toEqual(['full']);

    seq.request(pill);
    await settle(400);
    expect(lines(fake)).toEqual([
      'trace 2 entry begin replace',
      ...traced(2, 'unminimize', 'win unminimize', 'main_thread_barrier'),
      ...traced(2, 'alpha_hide', 'set_window_alpha {"target":0,"durationMs":140}'),
      ...traced(2, 'outer_position', 'win outer_position', 'win primary_monitor', 'win scale_factor'),
      ...traced(
        2,
        'decorations',
        ...traced(2, 'decorations.minimize_interception', 'set_minimize_interception {"enabled":false}'),
        ...traced(2, 'decorations.style_mask', 'win set_decorations false'),
        ...traced(2, 'decorations.main_thread_barrier', 'main_thread_barrier'),
      ),
      ...traced(2, 'shadow', 'win set_shadow false', 'main_thread_barrier'),
      ...traced(2, 'always_on_top', 'win set_always_on_top true', 'main_thread_barrier'),
      ...traced(2, 'all_workspaces', 'win set_visible_on_all_workspaces true', 'main_thread_barrier'),
      ...traced(2, 'fullscreen_auxiliary', 'set_fullscreen_auxiliary {"enabled":true}'),
      ...traced(2, 'hover_tracking', 'set_hover_tracking {"enabled":true,"entrySequence":2}'),
      ...traced(2, 'backplate', 'set_pill_backplate {"enabled":true,"edge":"right","entrySequence":2}'),
      ...traced(2, 'frame', 'set_frame_animated {"x":1404,"y":300,"width":36,"height":76,"animate":false}'),
      ...traced(2, 'content_ready'),
      ...traced(2, 'alpha_show', 'set_window_alpha {"target":1,"durationMs":150}'),
    ]);
    expect(applied).toEqual(['full', 'pill']);

    // Hovered and then docked on the other edge: one paced move, and the
    // backplate turns first.
    let from = fake.calls.length;
    seq.request({ ...pill, hovered: true, placement: { mode: 'docked', edge: 'left', y: 120 } });
    await settle(200);
    expect(lines(fake, from)).toEqual([
      'set_pill_backplate {"enabled":true,"edge":"left"}',
      'set_frame_animated {"x":0,"y":120,"width":50,"height":76,"animate":true,"durationMs":200}',
    ]);

    from = fake.calls.length;
    seq.request({ ...full, fastRestore: true });
    await settle(400);
    expect(lines(fake, from)).toEqual([
      'set_window_alpha {"target":0,"durationMs":140}',
      'set_hover_tracking {"enabled":false,"restoreSequence":4}',
      'set_fullscreen_auxiliary {"enabled":false,"restoreSequence":4}',
      'win set_visible_on_all_workspaces false',
      'main_thread_barrier',
      'win set_always_on_top false',
      'main_thread_barrier',
      'win set_decorations true',
      'main_thread_barrier',
      // The remembered outer position with the full window's content size.
      'set_frame_animated {"x":200,"y":150,"width":400,"height":440,"animate":false}',
      'set_pill_backplate {"enabled":false}',
      'win set_shadow true',
      'main_thread_barrier',
      'set_window_alpha {"target":1,"durationMs":0}',
      'win set_focus',
      'main_thread_barrier',
    ]);
    expect(applied).toEqual(['full', 'pill', 'pill', 'full']);
    expect(failures).toBe(0);
  });

  it('narrows a hovered floating pill at once, and moves it without pacing under reduced motion', async () => {
    const seq = makeSequencer();
    const floating: RibbonTarget = { ...pill, placement: { mode: 'floating', x: 100, y: 200 } };
    seq.request({ ...floating, hovered: true });
    await settle(400);
    expect(lines(fake).filter((l) => l.startsWith('set_frame_animated'))).toEqual([
      'set_frame_animated {"x":93,"y":200,"width":50,"height":76,"animate":false}',
    ]);
    let from = fake.calls.length;
    seq.request(floating);
    await settle(200);
    expect(lines(fake, from)).toEqual(['set_frame_animated {"x":100,"y":200,"width":36,"height":76,"animate":false}']);
    from = fake.calls.length;
    seq.request({ ...floating, animate: false, placement: { mode: 'floating', x: 300, y: 200 } });
    await settle(200);
    expect(lines(fake, from)).toEqual([
      'set_frame_animated {"x":300,"y":200,"width":36,"height":76,"animate":false,"durationMs":200}',
    ]);
  });

  it('rolls the window back to full when the pill content is not ready within a second', async () => {
    vi.useFakeTimers();
    ready = 'never';
    const seq = makeSequencer();
    seq.request(pill);
    await vi.advanceTimersByTimeAsync(999);
    expect(lines(fake).at(-1)).toBe('trace 1 content_ready before');
    expect(applied).toEqual([]);
    const from = fake.calls.length;
    await vi.advanceTimersByTimeAsync(1);
    expect(lines(fake, from)).toEqual([
      'trace 1 content_ready error',
      'set_window_alpha {"target":1,"durationMs":0}',
      'set_hover_tracking {"enabled":false}',
      'set_fullscreen_auxiliary {"enabled":false}',
      'win set_visible_on_all_workspaces false',
      'main_thread_barrier',
      'win set_always_on_top false',
      'main_thread_barrier',
      'win set_decorations true',
      'main_thread_barrier',
      'set_frame_animated {"x":200,"y":150,"width":400,"height":440,"animate":true}',
      'set_pill_backplate {"enabled":false}',
      'win set_shadow true',
      'main_thread_barrier',
    ]);
    expect(failures).toBe(1);
    // The page never left the full form, so there is nothing to tell it.
    expect(applied).toEqual([]);
    // A late confirmation changes nothing, and the next entry starts afresh.
    seq.contentReady(1);
    ready = 'at once';
    seq.request({ ...pill, reassertEpoch: 2 });
    await vi.advanceTimersByTimeAsync(0);
    expect(applied).toEqual(['pill']);
  });

  it('keeps a failed rollback pending and sets the window opaque again a second later', async () => {
    vi.useFakeTimers();
    fake.fail('plugin:window|set_shadow', 'no window');
    fake.fail('set_window_alpha', 'no window');
    const seq = makeSequencer();
    seq.request(pill);
    await vi.advanceTimersByTimeAsync(0);
    const alpha = () => fake.callsOf('set_window_alpha').length;
    // The fade-out failed; three attempts at full opacity failed too.
    expect(alpha()).toBe(4);
    expect(fake.callsOf('plugin:window|set_decorations')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(alpha()).toBe(5);
    expect(failures).toBe(0);

    // The next request runs the rollback first.
    fake.answer('set_window_alpha', () => null);
    fake.answer('plugin:window|set_shadow', () => null);
    seq.request(full);
    await vi.advanceTimersByTimeAsync(0);
    expect(lines(fake).filter((l) => l.startsWith('win set_decorations'))).toEqual(['win set_decorations true']);
    expect(applied).toEqual(['full']);
  });

  it('collapses targets requested during a sequence into the newest', async () => {
    fake.hold('plugin:window|unminimize');
    const seq = makeSequencer();
    seq.request(pill);
    await settle();
    seq.request({ ...pill, hovered: true });
    seq.request(full);
    fake.held('plugin:window|unminimize')[0].resolve(null);
    await settle(600);
    // The entry finished, then straight to the exit: no update in between.
    expect(fake.callsOf('set_hover_tracking').map((c) => c.args.enabled)).toEqual([true, false]);
    expect(fake.callsOf('set_hover_tracking')[1].args.restoreSequence).toBe(3);
    expect(applied).toEqual(['full']);
  });

  it('sets the window opaque when disposed, and again once the running sequence has stopped', async () => {
    fake.hold('plugin:window|unminimize');
    const seq = makeSequencer();
    seq.request(pill);
    await settle();
    seq.dispose();
    fake.held('plugin:window|unminimize')[0].resolve(null);
    await settle(100);
    expect(lines(fake).filter((l) => l.startsWith('set_window_alpha'))).toEqual([
      'set_window_alpha {"target":1,"durationMs":0}',
      'set_window_alpha {"target":1,"durationMs":0}',
    ]);
    expect(fake.callsOf('set_frame_animated')).toEqual([]);
  });
});
