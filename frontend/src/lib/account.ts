export const ENROL_RE = /mfa[\s_-]*enrol(?:l)?ment[\s_-]*required/i;
export const MFA_REQUIRED_RE = /mfa[_-]?required|mfa verification required/i;
export const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export const needsEnrolment = (text: string) => ENROL_RE.test(text);
export const needsMfa = (text: string) => !needsEnrolment(text) && MFA_REQUIRED_RE.test(text);

export interface AuthResult {
  success?: boolean;
  error?: string;
  code?: string;
  mfa_required?: boolean;
  message?: string;
}

export const authFailure = (r: AuthResult, fallback: string) => r.error || r.code || fallback;
export const needsVerification = (r: AuthResult) =>
  r.code === 'EMAIL_VERIFICATION_REQUIRED' || r.code === 'VERIFICATION_REQUIRED' || r.mfa_required === true;

/** The check before any command: null when the form may be sent. */
export function credentialError(email: string, password: string, signup: boolean): string | null {
  if (!email.trim() || !password) return 'Email and password are required.';
  const e = email.trim();
  const at = e.indexOf('@');
  if (/\s/.test(e) || at <= 0 || !e.slice(at + 1).includes('.') || !EMAIL_RE.test(e)) return "That doesn't look like a valid email address.";
  if (signup && password.length < 8) return 'Password must be at least 8 characters.';
  return null;
}
