// The level meters of the two capture channels.
import { batch, signal } from '@preact/signals';
import { Channel } from '../ipc';
import type { AudioLevelEvent } from '../audio/systemAudioClient';

export interface MicEvidence {
  generation: number;
  events: number;
  signalEvents: number;
}

// Counters and latest levels, changed in place by every level message; the
// rings and detectors read them on their own clocks. The latest levels are
// held in signals so that settled rings can sleep until one changes (only the
// rings' watchers subscribe; no screen re-renders on a level message).
export class LevelMeters {
  private readonly system = signal(0);
  private readonly mic = signal(0);
  get systemLevel(): number {
    return this.system.value;
  }
  set systemLevel(level: number) {
    this.system.value = level;
  }
  get micLevel(): number {
    return this.mic.value;
  }
  set micLevel(level: number) {
    this.mic.value = level;
  }
  systemMessages = 0;
  micMessages = 0;
  evidence: MicEvidence = { generation: 0, events: 0, signalEvents: 0 };
  // The open channel of each stream; a channel is closed once its capture can
  // send nothing that counts, so that the page keeps no channel of an ended
  // capture and no late message of one moves the meters.
  private systemChannel: Channel<AudioLevelEvent> | null = null;
  private micChannel: Channel<AudioLevelEvent> | null = null;

  createSystemChannel(): Channel<AudioLevelEvent> {
    this.closeSystemChannel();
    const ch = new Channel<AudioLevelEvent>((m) => {
      this.systemLevel = m.level;
      this.systemMessages++;
    });
    this.systemChannel = ch;
    return ch;
  }

  createMicChannel(): Channel<AudioLevelEvent> {
    this.invalidateMicLevels();
    const ch = new Channel<AudioLevelEvent>((m) => {
      this.micLevel = m.level;
      this.micMessages++;
      this.evidence.events++;
      if (m.peak !== 0) this.evidence.signalEvents++;
    });
    this.micChannel = ch;
    return ch;
  }

  closeSystemChannel(): void {
    this.systemChannel?.close();
    this.systemChannel = null;
  }

  closeMicChannel(): void {
    this.micChannel?.close();
    this.micChannel = null;
  }

  resetMicObservationWindow(): void {
    this.evidence = { generation: this.evidence.generation + 1, events: 0, signalEvents: 0 };
    this.micLevel = 0;
  }

  invalidateMicLevels(): void {
    this.closeMicChannel();
    this.resetMicObservationWindow();
  }

  resetLevels(): void {
    batch(() => {
      this.closeSystemChannel();
      this.systemLevel = 0;
      this.systemMessages = 0;
      this.micMessages = 0;
      this.invalidateMicLevels();
    });
  }
}
