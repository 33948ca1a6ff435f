// The links every page's footer carries, signed in or not.
import { PRIVACY_POLICY_URL, TERMS_OF_SERVICE_URL } from '@/auth/links';

export function FooterLinks() {
  return (
    <span className="flex items-center gap-1.5">
      <a href={PRIVACY_POLICY_URL} target="_blank" rel="noreferrer noopener" className="hover:underline">
        Privacy Policy
      </a>
      <span aria-hidden>·</span>
      <a href={TERMS_OF_SERVICE_URL} target="_blank" rel="noreferrer noopener" className="hover:underline">
        Terms of Service
      </a>
    </span>
  );
}
