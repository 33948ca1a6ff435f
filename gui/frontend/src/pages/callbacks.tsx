import { useEffect, useRef } from 'react';
import { useNavigate } from 'react-router';
import { completeLoginCallback } from '@/auth/identity';
import { Spinner } from '@/components/ui/basic';
import { useFinishSignIn } from './authParts';

function Waiting({ text }: { text: string }) {
  return (
    <div className="flex h-full items-center justify-center gap-2 text-sm text-muted-foreground">
      <Spinner />
      {text}
    </div>
  );
}

export function LoginCallbackPage() {
  const navigate = useNavigate();
  const finish = useFinishSignIn();
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    completeLoginCallback(window.location.href)
      .then(async (done) => {
        if (done) await finish();
        else navigate('/login', { replace: true });
      })
      .catch((error: unknown) => {
        console.error('Login callback failed:', error);
        navigate('/login', { replace: true });
      });
  }, [finish, navigate]);
  return <Waiting text="Signing you in..." />;
}

export function LogoutCallbackPage() {
  const navigate = useNavigate();
  useEffect(() => {
    navigate('/login', { replace: true });
  }, [navigate]);
  return <Waiting text="Signing you out..." />;
}
