// Whether the user prefers reduced motion; the script's own animations and
// timed steps read it where they occur.
import { signal } from '@preact/signals';

const query = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null;
export const reducedMotion = signal(query?.matches ?? false);
query?.addEventListener('change', (e) => {
  reducedMotion.value = e.matches;
});
