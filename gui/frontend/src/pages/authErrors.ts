// The sentence a failed sign-in, sign-up or sign-out step shows: the identity client's own
// message when it has one, else the page's.
export function authErrorMessage(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message.trim() !== '') return error.message;
  return fallback;
}
