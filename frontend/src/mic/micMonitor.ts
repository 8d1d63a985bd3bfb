// The microphone level while the setup screen waits: the native level monitor
// runs for the chosen device while no session runs, the microphone is on and
// allowed, and the client is enabled.
import { effect, signal, type ReadonlySignal } from '@preact/signals';
import { Channel, invoke } from '../ipc';
import type { AudioLevelEvent } from '../audio/systemAudioClient';

export class MicMonitor {
  // The latest level; the rings read it once per animation frame.
  readonly level = signal(0);
  private run = 0;
  private running = false;
  private stopEffect: (() => void) | null = null;
  // The level channel of the latest start, closed when the monitor stops.
  private channel: Channel<AudioLevelEvent> | null = null;

  // `wanted` is the device to monitor (null: none is chosen) while the
  // monitor should run, else undefined.
  follow(wanted: ReadonlySignal<string | null | undefined>): void {
    this.stopEffect ??= effect(() => {
      const w = wanted.value;
      this.stop();
      if (w !== undefined) void this.start(w);
    });
  }

  dispose(): void {
    this.stopEffect?.();
    this.stopEffect = null;
    this.stop();
  }

  private async start(deviceId: string | null): Promise<void> {
    const run = ++this.run;
    this.running = true;
    await invoke('request_mic_permission').catch(() => {});
    if (run !== this.run) return;
    const onLevel = new Channel<AudioLevelEvent>((m) => {
      if (run === this.run) this.level.value = m.level;
    });
    this.channel = onLevel;
    try {
      await invoke('start_mic_monitor', { deviceId, onLevel });
      // Stopped while it was starting: the native monitor must not stay on,
      // unless a newer start already owns it.
      if (run !== this.run && !this.running) await invoke('stop_mic_monitor').catch(() => {});
    } catch (e) {
      console.warn('Failed to start mic monitor:', e);
      if (run === this.run) this.level.value = 0;
    }
  }

  private stop(): void {
    if (!this.running) return;
    this.running = false;
    this.run++;
    this.channel?.close();
    this.channel = null;
    this.level.value = 0;
    invoke('stop_mic_monitor').catch(() => {});
  }
}
