import { render } from 'preact';
import { useRef } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { signal } from '@preact/signals';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SETUP_RINGS, useMicRings, useSessionRipples } from '../../src/ui/rings';

const level = signal(0);
const muted = signal(false);
const input = () => (muted.value ? null : level.value);

function Ripples() {
  const refs = [useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null)];
  useSessionRipples(refs, input);
  return <div>{refs.map((r) => <span class="ring" ref={r} />)}</div>;
}
function MicRings() {
  const refs = [useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null), useRef<HTMLSpanElement>(null)];
  useMicRings(refs, SETUP_RINGS, input);
  return <div>{refs.map((r) => <span class="ring" ref={r} />)}</div>;
}

let container: HTMLElement;
let frames: { mock: { calls: unknown[] } };
let timers: { mock: { calls: unknown[] } };
beforeEach(() => {
  level.value = 0;
  muted.value = false;
  container = document.createElement('div');
  document.body.appendChild(container);
  frames = vi.spyOn(globalThis, 'requestAnimationFrame');
  timers = vi.spyOn(globalThis, 'setTimeout');
});
afterEach(() => {
  render(null, container);
  container.remove();
  vi.restoreAllMocks();
});

const opacity = () => Number((container.querySelector('.ring') as HTMLElement).style.opacity || 0);
const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Waits until the loop has asked for no frame over a while: it has settled.
async function settled() {
  for (let calls = -1; calls !== frames.mock.calls.length; ) {
    calls = frames.mock.calls.length;
    await pause(60);
  }
}

describe('level rings', () => {
  it.each([
    ['session ripples, a new level', Ripples, () => (level.value = 0)],
    ['session ripples, mute', Ripples, () => (muted.value = true)],
    ['microphone rings, a new level', MicRings, () => (level.value = 0)],
    ['microphone rings, mute', MicRings, () => (muted.value = true)],
  ])('%s: settled, they keep no frame or timer, and wake on the change', async (_, Rings, change) => {
    await act(() => render(<Rings />, container));
    level.value = 0.5;
    await settled();
    expect(opacity()).toBeGreaterThan(0.1);

    // Nothing changes, or a level too close to move the rings arrives: no
    // frame is asked for and no timer polls.
    const [f, t] = [frames.mock.calls.length, timers.mock.calls.length];
    await pause(250);
    level.value = 0.5 + 1e-4;
    await pause(30);
    expect(frames.mock.calls.length).toBe(f);
    expect(timers.mock.calls.length - t).toBe(2); // the pauses' own

    change();
    expect(frames.mock.calls.length).toBe(f + 1);
    await settled();
    expect(opacity()).toBeLessThan(0.1);

    // Unmounted: the watcher goes with the loop.
    await act(() => render(null, container));
    const after = frames.mock.calls.length;
    level.value = 0.9;
    muted.value = false;
    await pause(60);
    expect(frames.mock.calls.length).toBe(after);
  });
});
