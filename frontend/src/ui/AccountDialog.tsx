import { useEffect, useRef, useState } from 'react';
import { inDesktopShell, invoke } from '../bridge/convention';
import { authFailure, credentialError, needsEnrolment, needsMfa, needsVerification, type AuthResult } from '../lib/account';

const changed = () => window.dispatchEvent(new Event('qmi:account_changed'));

interface Status { logged_in?: boolean; stored_password?: boolean; server_url?: string; email?: string }
interface Streaming { binary_path?: string | null; running?: boolean; last_exit_code?: number | null; last_stderr_tail?: string[] | string | null; config_present?: boolean }

function CodeBox({ title, text, onVerified, onLater }: { title: string; text: string; onVerified: () => void; onLater?: () => void }) {
  const [code, setCode] = useState('');
  const [msg, setMsg] = useState<string | null>(null);
  const verify = async () => {
    try {
      const r = await invoke<AuthResult>('account_mfa_verify', { code });
      if (!r?.success) return setMsg(authFailure(r ?? {}, 'Verification failed.'));
      changed();
      onVerified();
    } catch (e) {
      setMsg((e as Error).message);
    }
  };
  return (
    <div className="mfa-box">
      <h3>{title}</h3>
      <p>{text}</p>
      <input className="mfa-code" inputMode="numeric" placeholder="000000" value={code} onChange={(e) => setCode(e.target.value.replace(/\D/g, '').slice(0, 6))} />
      <button className="mfa-verify" disabled={code.length !== 6} onClick={verify}>Verify</button>
      {onLater && <button onClick={onLater}>Later</button>}
      {msg && <div className="error">{msg}</div>}
    </div>
  );
}

function StreamingSection({ setNotice }: { setNotice: (s: string) => void }) {
  const [st, setSt] = useState<Streaming | null>(null);
  const [mfaFor, setMfaFor] = useState<{ action: 'configure' | 'start streaming'; retry: () => Promise<void> } | null>(null);
  const read = () => invoke<Streaming>('streaming_status').then(setSt).catch(() => {});
  useEffect(() => {
    read();
    const t = setInterval(read, 3000);
    return () => clearInterval(t);
  }, []);

  async function guarded(action: 'configure' | 'start streaming', run: () => Promise<void>, retried = false): Promise<void> {
    try {
      await run();
    } catch (e) {
      const text = (e as Error).message;
      if (!retried && needsEnrolment(text)) {
        setNotice('Setting up two-factor authentication…');
        try {
          await invoke('account_mfa_enroll');
        } catch (err) {
          return setNotice(`Two-factor enrolment failed: ${(err as Error).message}`);
        }
        return guarded(action, run, true);
      }
      if (!retried && needsMfa(text)) {
        const ok = await invoke<boolean>('account_mfa_silent_verify').catch(() => false);
        if (ok === true) return guarded(action, run, true);
        setMfaFor({ action, retry: () => guarded(action, run, true) });
        return;
      }
      setNotice(text);
    }
  }

  const configure = () =>
    guarded('configure', async () => {
      const r = await invoke<string>('streaming_install_config');
      const s = await invoke<Streaming>('streaming_status');
      setSt(s);
      if (s?.binary_path && s.config_present && !s.running) {
        await invoke('streaming_start');
        setNotice(`Wrote ${r}. Streaming started.`);
      } else setNotice(`Wrote ${r}.`);
      read();
    });
  const start = () => guarded('start streaming', async () => {
    await invoke('streaming_start');
    setNotice('Streaming started.');
    read();
  });
  const stop = async () => {
    try {
      await invoke('streaming_stop');
      setNotice('Streaming stopped.');
      read();
    } catch (e) {
      setNotice((e as Error).message);
    }
  };
  const tail = Array.isArray(st?.last_stderr_tail) ? st!.last_stderr_tail : typeof st?.last_stderr_tail === 'string' && st.last_stderr_tail ? st.last_stderr_tail.split('\n') : [];
  const ready = !!st?.binary_path && !!st?.config_present;
  return (
    <section className="streaming">
      <h3>Streaming to Quillmarsh</h3>
      <div className="state">{st?.running ? 'Active' : st?.last_exit_code !== null && st?.last_exit_code !== undefined ? `Stopped (exit ${st.last_exit_code})` : 'Idle'}</div>
      <p className="muted">New events of the Claude Code and Codex folders are streamed to your account.</p>
      <div>Binary: {st?.binary_path || 'not found — install sessionferry first'}</div>
      <div>Config: {st?.config_present ? '~/.sessionferry/config.toml' : 'not configured'}</div>
      {!st?.running && tail.length > 0 && <pre className="stderr">Last error output{'\n'}{tail.join('\n')}</pre>}
      <button className="configure" onClick={configure}>{st?.config_present ? 'Refresh token' : 'Configure'}</button>
      {st?.running ? (
        <button onClick={stop}>Stop streaming</button>
      ) : (
        <button className="start" disabled={!ready} title={ready ? undefined : !st?.binary_path ? 'Install sessionferry first' : 'Configure first'} onClick={start}>Start streaming</button>
      )}
      {mfaFor && (
        <CodeBox
          title={`Two-factor code required to ${mfaFor.action}.`}
          text="Enter the 6-digit code from your authenticator app. We'll finish setup automatically once it's verified."
          onVerified={() => {
            const retry = mfaFor.retry;
            setMfaFor(null);
            setNotice('Verified. Continuing…');
            retry();
          }}
        />
      )}
    </section>
  );
}

function Authenticator({ email, setNotice }: { email: string; setNotice: (s: string) => void }) {
  const [has, setHas] = useState<boolean | null>(null);
  const [secret, setSecret] = useState('');
  useEffect(() => {
    invoke<boolean>('account_mfa_has_secret', { email }).then((v) => setHas(v === true)).catch(() => setHas(false));
  }, [email]);
  return (
    <section className="authenticator">
      <h3>Two-factor authentication</h3>
      {has ? (
        <p>Silent — code generated locally. The seed is kept in your system keychain; "Forget account" removes it.</p>
      ) : (
        <>
          <p>Code prompt at each session</p>
          <details>
            <summary>Save authenticator secret for silent sign-in</summary>
            <input type="password" placeholder="JBSWY3DPEHPK3PXP" value={secret} onChange={(e) => setSecret(e.target.value)} />
            <button onClick={() => invoke('account_mfa_save_secret', { email, secret: secret.trim() }).then(() => { setHas(true); setNotice('Authenticator secret saved. Future sign-ins will be silent.'); changed(); }, (e) => setNotice((e as Error).message))}>Save secret</button>
          </details>
        </>
      )}
    </section>
  );
}

export default function AccountDialog({ onClose }: { onClose: () => void }) {
  const [status, setStatus] = useState<Status | null>(null);
  const [mode, setMode] = useState<'signin' | 'signup'>('signin');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [stay, setStay] = useState(true);
  const [server, setServer] = useState('');
  // The notice when it says what is wrong with the form: drawn as an error, read out at once.
  const [invalid, setInvalid] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(inDesktopShell() ? null : 'Account sign-in is only available in the desktop app.');
  const [verify, setVerify] = useState<string | null>(null);
  const [code, setCode] = useState('');
  const [cool, setCool] = useState(0);
  const [mfa, setMfa] = useState<'working' | 'prompt' | null>(null);
  const emailRef = useRef(email);
  emailRef.current = email;
  useEffect(() => {
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    document.addEventListener('keydown', esc);
    return () => document.removeEventListener('keydown', esc);
  }, [onClose]);

  const readStatus = async () => {
    try {
      const s = await invoke<Status>('account_get_status');
      setStatus(s);
      if (s?.server_url) setServer(s.server_url);
      if (s?.email && !emailRef.current) setEmail(s.email);
    } catch {
      // Keeps what is shown.
    }
  };
  useEffect(() => {
    if (inDesktopShell()) readStatus();
    const onMfa = async (e: Event) => {
      const reason = String((e as CustomEvent).detail?.reason ?? '');
      setMfa('working');
      if (needsEnrolment(reason)) {
        setNotice('Setting up two-factor authentication…');
        try {
          await invoke('account_mfa_enroll');
          setMfa(null);
          changed();
          return;
        } catch (err) {
          setNotice(`Two-factor enrolment failed: ${(err as Error).message}`);
          setMfa('prompt');
          return;
        }
      }
      setNotice('Verifying two-factor authentication…');
      const ok = await invoke<boolean>('account_mfa_silent_verify').catch(() => false);
      if (ok === true) {
        setMfa(null);
        changed();
      } else setMfa('prompt');
    };
    window.addEventListener('qmi:mfa_required', onMfa);
    return () => window.removeEventListener('qmi:mfa_required', onMfa);
  }, []);
  useEffect(() => {
    if (cool <= 0) return;
    const t = setTimeout(() => setCool(cool - 1), 1000);
    return () => clearTimeout(t);
  }, [cool]);

  const submit = async () => {
    if (!inDesktopShell()) return setNotice('Account sign-in is only available in the desktop app.');
    const bad = credentialError(email, password, mode === 'signup');
    if (bad) {
      setInvalid(bad);
      return setNotice(bad);
    }
    setInvalid(null);
    try {
      await invoke('account_set_server_url', { url: server });
      const csrfToken = await invoke<string>('account_get_csrf');
      const args = { email: email.trim(), password, csrfToken };
      const r = await invoke<AuthResult>(mode === 'signup' ? 'account_signup' : 'account_login', args);
      if (!r?.success) {
        setNotice(authFailure(r ?? {}, 'Authentication failed.'));
        return;
      }
      if (mode === 'signup') {
        setPassword('');
        if (needsVerification(r)) {
          setVerify(email.trim());
          setNotice(r.message || 'Account created. Check your email for a verification code.');
        } else {
          setNotice(r.message || 'Account created. Please sign in with your credentials.');
          setMode('signin');
        }
        return;
      }
      if (needsVerification(r)) {
        setVerify(email.trim());
        setNotice(r.message || 'Verification required. Check your email for a code.');
        return;
      }
      if (stay) await invoke('account_save_password', { email: email.trim(), password });
      setNotice('Signed in.');
      setPassword('');
      await readStatus();
      changed();
    } catch (e) {
      setNotice((e as Error).message);
    }
  };

  const doVerify = async () => {
    try {
      const csrfToken = await invoke<string>('account_get_csrf');
      const r = await invoke<AuthResult>('account_verify', { email: verify, code, csrfToken });
      if (!r?.success) return setNotice(authFailure(r ?? {}, 'Verification failed.'));
      setNotice(r.message || 'Email verified. Please sign in.');
      setVerify(null);
      setMode('signin');
      changed();
    } catch (e) {
      setNotice((e as Error).message);
    }
  };
  const resend = async () => {
    if (cool > 0) return;
    try {
      const csrfToken = await invoke<string>('account_get_csrf');
      const r = await invoke<AuthResult>('account_resend', { email: verify, csrfToken });
      if (!r?.success) return setNotice(authFailure(r ?? {}, 'Resend failed.'));
      setNotice(r.message || 'Verification code re-sent.');
      setCool(60);
    } catch (e) {
      setNotice((e as Error).message);
    }
  };
  const signOut = async (forget: boolean) => {
    try {
      await invoke('account_logout');
      if (forget) {
        await invoke('account_forget', { email: status?.email ?? email });
        setEmail('');
        setPassword('');
      }
      setNotice(forget ? 'Account forgotten.' : 'Signed out.');
      await readStatus();
      changed();
    } catch (e) {
      setNotice((e as Error).message);
    }
  };

  return (
    <div className="modal-backdrop" onClick={onClose}>
      <div className="modal account-dialog" onClick={(e) => e.stopPropagation()}>
        <h2>Quillmarsh account</h2>
        {notice && (notice === invalid ? <div className="notice account-notice error" role="alert">{notice}</div> : <div className="notice account-notice">{notice}</div>)}
        {status?.logged_in ? (
          <>
            <p>Signed in to {status.server_url}</p>
            <p>{status.email}</p>
            <p className="muted">{status.stored_password ? 'Password stored in your system keychain so this app can re-authenticate silently.' : 'Session active for this app run only — password not stored in keychain.'}</p>
            {mfa === 'prompt' && (
              <CodeBox title="Two-factor code required" text="Enter the 6-digit code from your authenticator app to continue." onVerified={() => setMfa(null)} onLater={() => setMfa(null)} />
            )}
            {status.email && <Authenticator email={status.email} setNotice={setNotice} />}
            <StreamingSection setNotice={setNotice} />
            <button onClick={() => signOut(false)}>Sign out</button>
            <button title="Signs out and removes the keychain password and the remembered e-mail" onClick={() => signOut(true)}>Forget account</button>
          </>
        ) : verify ? (
          <div className="verify">
            <p>Enter the verification code sent to {verify}.</p>
            <input className="verify-code" placeholder="6-digit code" value={code} onChange={(e) => setCode(e.target.value.replace(/[^A-Za-z0-9-]/g, ''))} onKeyDown={(e) => e.key === 'Enter' && doVerify()} />
            <button onClick={doVerify}>Verify</button>
            <button className="resend" disabled={cool > 0} title={cool > 0 ? `Wait ${cool}s before resending` : undefined} onClick={resend}>{cool > 0 ? `Resend (${cool}s)` : 'Resend code'}</button>
            <button onClick={() => setVerify(null)}>Back</button>
          </div>
        ) : (
          <div className="signin">
            <div className="mode-tabs">
              <button className={mode === 'signin' ? 'active' : ''} onClick={() => setMode('signin')}>Sign in</button>
              <button className={mode === 'signup' ? 'active' : ''} onClick={() => setMode('signup')}>Create account</button>
            </div>
            <label className="field">Email <input className="email" placeholder="you@example.com" value={email} onChange={(e) => setEmail(e.target.value)} /></label>
            <label className="field">Password <input className="password" type="password" placeholder="Password" value={password} onChange={(e) => setPassword(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && submit()} /></label>
            {mode === 'signin' && (
              <label><input type="checkbox" checked={stay} onChange={(e) => setStay(e.target.checked)} /> Stay signed in on this device (keychain)</label>
            )}
            <details>
              <summary>Advanced</summary>
              <label>Quillmarsh server URL <input className="server" placeholder="https://accounts.quillmarsh.example" value={server} onChange={(e) => setServer(e.target.value)} /></label>
            </details>
            <button className="primary submit" onClick={submit}>{mode === 'signup' ? 'Create account' : 'Sign in'}</button>
          </div>
        )}
        <button className="close" onClick={onClose}>✕</button>
      </div>
    </div>
  );
}
