// The bank's confirmation step of a refill, through the payment provider's
// browser script. The loader is imported only here, when a confirmation is
// asked for, and it fetches the provider's script on its first use.
import { PAYMENT_PUBLISHABLE_KEY } from '../config';

// True when the bank's step finished without an error; false when the
// provider's client could not be made or the step failed.
export async function confirmWithBank(clientSecret: string): Promise<boolean> {
  if (PAYMENT_PUBLISHABLE_KEY === '') return false;
  try {
    const { loadStripe } = await import('@stripe/stripe-js/pure');
    const client = await loadStripe(PAYMENT_PUBLISHABLE_KEY);
    if (!client) return false;
    const result = await client.handleNextAction({ clientSecret });
    return !result.error;
  } catch {
    return false;
  }
}
