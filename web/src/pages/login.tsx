import { useState } from "preact/hooks";
import { ApiError, post } from "../lib/api";
import { saveSignIn } from "../lib/storage";
import { t } from "../i18n";
import { Button, Notice, TextInput } from "../components/ui";
import { Logo } from "../components/logo";

export function LoginPage() {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      const reply = await post<{ accessToken: string }>("/auth/login", { email, password });
      saveSignIn(reply.accessToken, { email });
      // A full load starts the dashboard signed in, with its push socket.
      window.location.assign("/");
    } catch (err) {
      setError(err instanceof ApiError && err.status === 401 ? t("login.invalid") : t("login.failed", { msg: (err as Error).message }));
      setBusy(false);
    }
  };

  return (
    <div class="login-page">
      <main class="login-card">
        <div class="login-brand">
          <Logo size={44} />
          <h1>{t("login.title")}</h1>
        </div>
        <form onSubmit={submit} noValidate={false}>
          {error && <Notice kind="error">{error}</Notice>}
          <TextInput label={t("login.email")} type="email" value={email} onInput={setEmail} required autoComplete="username" inputMode="email" />
          <TextInput label={t("login.password")} type="password" value={password} onInput={setPassword} required autoComplete="current-password" />
          <Button type="submit" class="wide" busy={busy}>
            {t("login.submit")}
          </Button>
        </form>
      </main>
    </div>
  );
}
