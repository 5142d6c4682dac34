import { t } from "../i18n";
import { accountName, useAccounts } from "../accounts_api";
import { Field, Select } from "./ui";

/** The account a card runs under: "" keeps the default (the active account for a new card,
 *  the card's own for an answer). Hidden while account profiles are off. */
export function AccountPicker(props: { value: string; onChange: (account: string) => void; current?: string | null }) {
  const l = useAccounts();
  if (!l) return null;
  const mainName = t("accounts.main");
  const keep =
    props.current === undefined
      ? t("new.default", { v: accountName(l, l.active, mainName) })
      : t("detail.keep", { v: accountName(l, props.current || "", mainName) });
  return (
    <Field label={t("accounts.picker")}>
      <Select
        name="account"
        value={props.value}
        onChange={props.onChange}
        options={[
          { value: "", label: keep },
          { value: "main", label: accountName(l, "main", mainName) },
          ...l.accounts.map((a) => ({ value: a.id, label: a.alias + (a.email ? ` — ${a.email}` : "") })),
        ]}
      />
    </Field>
  );
}

/** The card's own account on its tile (nothing for the default or while profiles are off). */
export function AccountBadge(props: { account?: string | null }) {
  const l = useAccounts();
  if (!l || !props.account) return null;
  return (
    <span class="chip account-chip" data-account={props.account} title={t("accounts.picker")}>
      👤 {accountName(l, props.account, t("accounts.main"))}
    </span>
  );
}
