import { useState, type FormEvent } from 'react';
import { Link } from 'react-router';
import {
  completeAutoSignIn,
  confirmSignUpCode,
  resendSignUpConfirmationCode,
  signInWithPassword,
  signUpWithPassword,
  type SignUpProgress,
} from '@/auth/identity';
import { Button } from '@/components/ui/button';
import { Input, Label, Spinner } from '@/components/ui/basic';
import { AuthLayout, AuthSeparator, GoogleSignInButton, PasswordField, useFinishSignIn, useGoogleSignIn } from './authParts';
import { authErrorMessage } from './authErrors';
import { EMAIL_PLACEHOLDER } from './LoginPage';

const MIN_PASSWORD = 8;

export function SignUpPage() {
  const [step, setStep] = useState<'details' | 'confirm'>('details');
  const [firstName, setFirstName] = useState('');
  const [lastName, setLastName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [destination, setDestination] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [resending, setResending] = useState(false);
  const google = useGoogleSignIn(setError);
  const finish = useFinishSignIn();
  const busy = submitting || resending || google.redirecting;

  const continueWith = async (next: SignUpProgress) => {
    if (next.nextStep === 'CONFIRM_SIGN_UP') {
      setStep('confirm');
      setSubmitting(false);
      return;
    }
    const signedIn = next.nextStep === 'COMPLETE_AUTO_SIGN_IN' ? await completeAutoSignIn() : (await signInWithPassword(email, password)).isSignedIn;
    if (!signedIn) {
      setError('Your account was created. Sign in to continue.');
      setSubmitting(false);
      return;
    }
    await finish();
  };

  const submitDetails = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setInfo(null);
    if (password.length < MIN_PASSWORD) {
      setError('Your password has to be at least 8 characters.');
      return;
    }
    setSubmitting(true);
    try {
      const result = await signUpWithPassword(email, password, firstName, lastName);
      setDestination(result.codeDestination);
      await continueWith(result);
    } catch (err) {
      setError(authErrorMessage(err, 'Unable to create your account.'));
      setSubmitting(false);
    }
  };

  const submitCode = async (e: FormEvent) => {
    e.preventDefault();
    setError(null);
    setInfo(null);
    setSubmitting(true);
    try {
      await continueWith(await confirmSignUpCode(email, code));
    } catch (err) {
      setError(authErrorMessage(err, 'Unable to confirm the code.'));
      setSubmitting(false);
    }
  };

  const resend = async () => {
    setError(null);
    setInfo(null);
    setResending(true);
    try {
      const sent = await resendSignUpConfirmationCode(email);
      setDestination(sent);
      setInfo(sent ? `A new code is on its way to ${sent}.` : 'A new code is on its way.');
    } catch (err) {
      setError(authErrorMessage(err, 'Unable to send a new code.'));
    } finally {
      setResending(false);
    }
  };

  const errorLine = error && (
    <p role="alert" className="text-sm text-destructive">
      {error}
    </p>
  );

  if (step === 'confirm')
    return (
      <AuthLayout title="Confirm your email" description={`Enter the code we sent to ${destination ?? email} to finish setting up your account.`}>
        <form className="flex flex-col gap-3" onSubmit={submitCode}>
          <div className="flex flex-col gap-1.5">
            <Label htmlFor="signup-code">Verification code</Label>
            <Input id="signup-code" autoComplete="one-time-code" inputMode="numeric" placeholder="123456" required disabled={busy} value={code} onChange={(e) => setCode(e.target.value)} />
          </div>
          {errorLine}
          {info && (
            <p role="status" className="text-sm text-muted-foreground">
              {info}
            </p>
          )}
          <Button type="submit" disabled={busy}>
            {submitting && <Spinner />}
            Confirm and continue
          </Button>
          <p className="flex items-center gap-1 text-sm text-muted-foreground">
            Didn't get it?
            <Button type="button" variant="link" className="h-auto p-0" disabled={busy} onClick={() => void resend()}>
              Send a new code
            </Button>
            <span aria-hidden>·</span>
            <Button
              type="button"
              variant="link"
              className="h-auto p-0"
              disabled={busy}
              onClick={() => {
                setError(null);
                setInfo(null);
                setStep('details');
              }}
            >
              Use a different address
            </Button>
          </p>
        </form>
      </AuthLayout>
    );

  return (
    <AuthLayout
      title="Create your account"
      description={
        <>
          Already have one?{' '}
          <Link to="/login" className="text-primary hover:underline">
            Sign in
          </Link>
          .
        </>
      }
    >
      <div className="flex flex-col gap-4">
        <GoogleSignInButton disabled={busy} redirecting={google.redirecting} onClick={() => void google.start()} />
        <AuthSeparator />
        <form className="flex flex-col gap-3" onSubmit={submitDetails} noValidate>
          <div className="grid grid-cols-2 gap-3">
            <div className="flex flex-col gap-1.5">
              <Label htmlFor="signup-first">First name</Label>
              <Input id="signup-first" autoComplete="given-name" placeholder="Ada" required disabled={busy} value={firstName} onChange={(e) => setFirstName(e.target.value)} />
            </div>
            <div className="flex flex-col gap-1.5">
              <Label htmlFor="signup-last">Last name</Label>
              <Input id="signup-last" autoComplete="family-name" placeholder="Lovelace" required disabled={busy} value={lastName} onChange={(e) => setLastName(e.target.value)} />
            </div>
          </div>
          <div className="flex flex-col gap-1.5">
            <Label htmlFor="signup-email">Email</Label>
            <Input id="signup-email" type="email" autoComplete="email" placeholder={EMAIL_PLACEHOLDER} required disabled={busy} value={email} onChange={(e) => setEmail(e.target.value)} />
          </div>
          <div className="flex flex-col gap-1.5">
            <Label htmlFor="signup-password">Password</Label>
            <PasswordField id="signup-password" autoComplete="new-password" minLength={MIN_PASSWORD} disabled={busy} value={password} onChange={setPassword} />
            <p className="text-xs text-muted-foreground">At least 8 characters.</p>
          </div>
          {errorLine}
          <Button type="submit" disabled={busy}>
            {submitting && <Spinner />}
            Create account
          </Button>
        </form>
      </div>
    </AuthLayout>
  );
}
