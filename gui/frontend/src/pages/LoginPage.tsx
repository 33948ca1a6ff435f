import { useState, type FormEvent } from 'react';
import { Link } from 'react-router';
import { signInWithPassword } from '@/auth/identity';
import { Button } from '@/components/ui/button';
import { Input, Label, Spinner } from '@/components/ui/basic';
import { AuthLayout, AuthSeparator, GoogleSignInButton, PasswordField, signInStepMessage, useFinishSignIn, useGoogleSignIn } from './authParts';
import { authErrorMessage } from './authErrors';

export const EMAIL_PLACEHOLDER = 'you@example.com';

export function LoginPage() {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const google = useGoogleSignIn(setError);
  const finish = useFinishSignIn();
  const busy = submitting || google.redirecting;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setSubmitting(true);
    try {
      const result = await signInWithPassword(email, password);
      if (!result.isSignedIn) {
        setError(signInStepMessage(result.nextStep));
        setSubmitting(false);
        return;
      }
      await finish();
    } catch (err) {
      setError(authErrorMessage(err, 'Unable to sign in.'));
      setSubmitting(false);
    }
  };

  return (
    <AuthLayout
      title="Sign in to your account"
      description={
        <>
          Don't have one yet?{' '}
          <Link to="/signup" className="text-primary hover:underline">
            Create an account
          </Link>
          .
        </>
      }
    >
      <div className="flex flex-col gap-4">
        <GoogleSignInButton disabled={busy} redirecting={google.redirecting} onClick={() => void google.start()} />
        <AuthSeparator />
        <form className="flex flex-col gap-3" onSubmit={submit}>
          <div className="flex flex-col gap-1.5">
            <Label htmlFor="login-email">Email</Label>
            <Input id="login-email" type="email" autoComplete="email" placeholder={EMAIL_PLACEHOLDER} required disabled={busy} value={email} onChange={(e) => setEmail(e.target.value)} />
          </div>
          <div className="flex flex-col gap-1.5">
            <Label htmlFor="login-password">Password</Label>
            <PasswordField id="login-password" autoComplete="current-password" disabled={busy} value={password} onChange={setPassword} />
          </div>
          {error && (
            <p role="alert" className="text-sm text-destructive">
              {error}
            </p>
          )}
          <Button type="submit" disabled={busy}>
            {submitting && <Spinner />}
            Sign in
          </Button>
        </form>
      </div>
    </AuthLayout>
  );
}
